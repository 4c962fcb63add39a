/*
 * Checks that checkWords gives both ends of a call the same phrase for one pair of fingerprints,
 * and a different phrase when the pair is swapped or a digit changes. The fingerprints and the
 * phrase are fixed constants, so most tests compare against kGolden. The word list is tested
 * separately, with a local helper that finds words too alike to tell apart.
 */
#include "call/check_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace duetline {
namespace {

constexpr std::string_view kHost =
    "47:40:AE:63:47:B0:17:2C:01:25:4F:F5:5B:AE:5A:FF:"
    "51:99:F4:44:6E:7F:6D:64:3D:40:18:5B:3F:47:51:45";
constexpr std::string_view kJoiner =
    "92:A9:5A:D8:92:D9:9F:A0:1A:3D:B4:E2:F7:C9:33:37:"
    "46:88:71:5F:50:24:BC:32:28:74:C3:F1:8B:CC:CE:66";
// Recorded once: if it changes, builds from before and after show other words for one call.
constexpr std::string_view kGolden = "bronze puffin holiday";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// True when one substitution, insertion or deletion turns one word into the other.
bool oneEditApart(std::string_view a, std::string_view b) {
    // Returning early on equal words also guarantees that equal-length words differ at some index,
    // so the scan below stops before the end.
    if (a == b) {
        return false;
    }
    if (a.size() > b.size()) {
        std::swap(a, b);
    }
    if (b.size() - a.size() > 1) {
        return false;
    }
    size_t i = 0;
    while (i < a.size() && a[i] == b[i]) {
        ++i;
    }
    // After the common prefix one character of b is skipped, and one of a only for a substitution.
    // "stone" and "stove" stop at i = 3 and compare "e" with "e"; "plan" and "plane" stop at i = 4
    // and compare two empty tails.
    const size_t skipA = a.size() == b.size() ? 1 : 0;
    return a.substr(std::min(i + skipA, a.size())) == b.substr(i + 1);
}

TEST(CheckWords, ListIsShortLowerCaseDistinctAndNoTwoOneLetterApart) {
    ASSERT_TRUE(oneEditApart("stone", "stove") && oneEditApart("plane", "plan"));
    const auto& words = checkWordList();
    // Duplicates need this check of their own, because oneEditApart returns false for identical
    // words.
    EXPECT_EQ(std::set<std::string_view>(words.begin(), words.end()).size(), words.size());
    for (const std::string_view word : words) {
        EXPECT_GE(word.size(), 3U) << word;
        EXPECT_LE(word.size(), 7U) << word;
        for (const char c : word) {
            EXPECT_TRUE(c >= 'a' && c <= 'z') << word;
        }
    }
    for (size_t i = 0; i < words.size(); ++i) {
        for (size_t j = i + 1; j < words.size(); ++j) {
            EXPECT_FALSE(oneEditApart(words[i], words[j])) << words[i] << " / " << words[j];
        }
    }
}

TEST(CheckWords, BothSidesGetTheRecordedWords) {
    // The host knows its own fingerprint as it made it; the joiner reads it from an SDP line.
    const std::string onHost = checkWords(kHost, kJoiner);
    // The arguments go host first, joiner second on both sides, not own first and peer second.
    const std::string onJoiner = checkWords("sha-256 " + lower(kHost), lower(kJoiner));
    EXPECT_EQ(onHost, kGolden);
    EXPECT_EQ(onJoiner, kGolden);
}

TEST(CheckWords, WhichSideIsHostMatters) {
    EXPECT_NE(checkWords(kJoiner, kHost), kGolden);
}

TEST(CheckWords, OneHexDigitChangesTheWords) {
    struct Case {
        bool host;
        size_t at;
    };
    for (const Case& change :
         {Case{true, 0}, Case{true, kHost.size() - 1}, Case{false, 1}, Case{false, 46}}) {
        std::string host(kHost);
        std::string joiner(kJoiner);
        char& digit = change.host ? host[change.at] : joiner[change.at];
        ASSERT_NE(digit, ':');
        // A '0' becomes '1' and any other digit becomes '0', so the digit really changes and stays
        // valid hex.
        digit = digit == '0' ? '1' : '0';
        const std::string words = checkWords(host, joiner);
        // Without this, an empty result from a rejected fingerprint would pass the comparison
        // below.
        EXPECT_FALSE(words.empty());
        EXPECT_NE(words, kGolden) << (change.host ? "host" : "joiner") << " at " << change.at;
    }
}

TEST(CheckWords, FingerprintsAreNormalised) {
    const std::string spaced = [] {
        std::string out;
        for (const char c : kHost) {
            out += c;
            out += c == ':' ? " " : "";
        }
        return out;
    }();
    for (const std::string& host : {"SHA-256 " + std::string(kHost), "Sha-256\t" + lower(kHost),
                                    "  " + spaced + " ", "sha-256  " + spaced}) {
        EXPECT_EQ(checkWords(host, kJoiner), kGolden) << host;
    }
}

TEST(CheckWords, EmptyOrMalformedGivesNoWords) {
    // Each bad text is tried in both positions, since one valid fingerprint must not be enough to
    // produce words.
    for (const std::string_view bad : {"", "   ", "sha-256 ", ":", "sha-1 AB:CD", "AB:CG"}) {
        EXPECT_EQ(checkWords(bad, kJoiner), "") << bad;
        EXPECT_EQ(checkWords(kHost, bad), "") << bad;
    }
}

}  // namespace
}  // namespace duetline
