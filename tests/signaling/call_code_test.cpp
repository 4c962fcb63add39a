/*
 * Checks the call code exchange from the bottom up: first the CPace functions against fixed
 * vectors, then the two-sided exchange, then the helpers that count failures, tidy typed codes and
 * pick the fingerprint out of an SDP. Hex helpers turn the expected values into bytes and the
 * results back into text, so a mismatch prints readably. The exchange tests keep one order:
 * start() on both sides, swap the share() texts, finish() with the other side's share, then check
 * confirmation() tags through confirms(). A differing code or fingerprint shows up at that last
 * step, while a malformed share is already refused by finish().
 */
#include "signaling/call_code.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "signaling/cpace.h"

namespace duetline {
namespace {

// Two digits make one byte, so the buffer is half the text's length. The null end pointer makes
// sodium demand that the whole text parses, instead of stopping quietly at the first character
// that is not a hex digit.
cpace::Bytes fromHex(std::string_view hex) {
    cpace::Bytes out(hex.size() / 2);
    size_t length = 0;
    if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr) !=
        0) {
        // ADD_FAILURE is not fatal: the test is marked failed, but the caller still gets a vector
        // back and carries on.
        ADD_FAILURE() << "bad hex in the test: " << hex;
    }
    out.resize(length);
    return out;
}

// Gives the fixed-size arrays that scalars and elements need. A text of the wrong length fails the
// test without ending it, so the copy is capped at the smaller of the two sizes; a short input
// leaves zeros at the end and a long one is cut, never written past the array.
template <size_t N>
std::array<unsigned char, N> fixedFromHex(std::string_view hex) {
    const cpace::Bytes bytes = fromHex(hex);
    std::array<unsigned char, N> out{};
    EXPECT_EQ(bytes.size(), N) << hex;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// sodium_bin2hex also writes a terminating null, so the buffer has one character more than the
// digits and pop_back() drops it: 2 bytes take 5 characters and return 4.
std::string toHex(cpace::ByteView bytes) {
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

// The encoded length sodium reports includes the terminating null, which pop_back() removes: 32
// bytes give 45, so 44 characters of text including the padding.
std::string base64OfHex(std::string_view hex) {
    const cpace::Bytes bytes = fromHex(hex);
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// draft-irtf-cfrg-cpace-21, "Test vector for CPace using group ristretto255 and hash SHA-512",
// and its string utility vectors.
constexpr std::string_view kPrs = "Password";
constexpr std::string_view kCiHex = "0b415f696e69746961746f720b425f726573706f6e646572";
constexpr std::string_view kSidHex = "7e4b4791d6a8ef019b936c79fb7f2c57";
constexpr std::string_view kGeneratorStringHex =
    "11435061636552697374726574746f3235350850617373776f726464"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000180b415f696e69746961746f"
    "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
    "2c57";
constexpr std::string_view kGeneratorHex =
    "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56";
constexpr std::string_view kAda = "ADa";
constexpr std::string_view kAdb = "ADb";
constexpr std::string_view kYaScalarHex =
    "da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08";
constexpr std::string_view kYaHex =
    "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
constexpr std::string_view kYbScalarHex =
    "d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d";
constexpr std::string_view kYbHex =
    "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
constexpr std::string_view kKHex =
    "80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f";
constexpr std::string_view kTranscriptIrHex =
    "20d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0e"
    "ec482b915703414461203ea7e0b19560d7c0b0f5734f63b955286dfa"
    "8232b5ebe63324e2d9e7433f725803414462";
constexpr std::string_view kIskIrHex =
    "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dc"
    "ae7b35cd2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c"
    "3fa2068af7900447";

TEST(CpaceTest, StringFunctionsMatchTheDraft) {
    struct LenCase {
        size_t length;
        std::string_view prefixHex;  // the data after it is bytes(range(length))
    };
    // The lengths sit around the point where the prefix grows to two bytes. Each prefix byte
    // carries seven bits, lowest first, with the top bit set while more follow: 127 fits in 7f,
    // 128 becomes 80 01, and 300 = 2 * 128 + 44 becomes ac (44 with the top bit) and 02.
    for (const LenCase& c : {LenCase{0, "00"}, LenCase{4, "04"}, LenCase{127, "7f"},
                             LenCase{128, "8001"}, LenCase{300, "ac02"}}) {
        cpace::Bytes data(c.length);
        for (size_t i = 0; i < c.length; ++i) {
            // Past 255 the cast wraps, so byte 256 is 0 again. The expected text is built from the
            // same data, which leaves the prefix as the part checked against a literal.
            data[i] = static_cast<unsigned char>(i);
        }
        EXPECT_EQ(toHex(cpace::prependLen(data)), std::string(c.prefixHex) + toHex(data))
            << c.length;
    }
    // An empty piece is not skipped: it leaves its own 00 length byte between "5" and "678", so
    // the number of pieces stays visible in the result.
    EXPECT_EQ(toHex(cpace::lvCat({cpace::asBytes("1234"), cpace::asBytes("5"), cpace::asBytes(""),
                                  cpace::asBytes("678")})),
              "043132333401350003363738");

    struct TranscriptCase {
        std::string_view ya, ada, yb, adb, hex;
    };
    // Each share is followed by its own party's data, every piece with its length in front. In the
    // second case the first share, "3456", is the larger one and still comes first: the order
    // follows the argument positions, not the values.
    for (const TranscriptCase& c :
         {TranscriptCase{"123", "PartyA", "234", "PartyB",
                         "03313233065061727479410332333406506172747942"},
          TranscriptCase{"3456", "PartyA", "2345", "PartyB",
                         "043334353606506172747941043233343506506172747942"}}) {
        EXPECT_EQ(toHex(cpace::transcriptIr(cpace::asBytes(c.ya), cpace::asBytes(c.ada),
                                            cpace::asBytes(c.yb), cpace::asBytes(c.adb))),
                  c.hex);
    }
}

// Follows one full run of the protocol, feeding each computed value into the next step, so the
// first expectation that fails points to the step that went astray.
TEST(CpaceTest, Ristretto255VectorsFromTheDraft) {
    const cpace::Bytes ci = fromHex(kCiHex);
    const cpace::Bytes sid = fromHex(kSidHex);
    EXPECT_EQ(toHex(cpace::generatorString(cpace::asBytes(kPrs), ci, sid)), kGeneratorStringHex);
    const cpace::Element g = cpace::calculateGenerator(cpace::asBytes(kPrs), ci, sid);
    EXPECT_EQ(toHex(g), kGeneratorHex);

    const auto ya = fixedFromHex<cpace::kScalarBytes>(kYaScalarHex);
    const auto yb = fixedFromHex<cpace::kScalarBytes>(kYbScalarHex);
    const std::optional<cpace::Element> shareA = cpace::publicShare(ya, g);
    const std::optional<cpace::Element> shareB = cpace::publicShare(yb, g);
    // The lines below dereference both results, so an empty one has to end the test here; EXPECT
    // would go on into an empty optional.
    ASSERT_TRUE(shareA && shareB);
    EXPECT_EQ(toHex(*shareA), kYaHex);
    EXPECT_EQ(toHex(*shareB), kYbHex);

    // Each side combines its own scalar with the other's share, and both must arrive at the same
    // K.
    const std::optional<cpace::Element> kA = cpace::sharedSecret(ya, *shareB);
    const std::optional<cpace::Element> kB = cpace::sharedSecret(yb, *shareA);
    ASSERT_TRUE(kA && kB);
    EXPECT_EQ(toHex(*kA), kKHex);
    EXPECT_EQ(toHex(*kB), kKHex);

    EXPECT_EQ(
        toHex(cpace::transcriptIr(*shareA, cpace::asBytes(kAda), *shareB, cpace::asBytes(kAdb))),
        kTranscriptIrHex);
    // K from side A is enough here, as both sides were just compared with the same expected value.
    EXPECT_EQ(toHex(cpace::intermediateKey(sid, *kA, *shareA, cpace::asBytes(kAda), *shareB,
                                           cpace::asBytes(kAdb))),
              kIskIrHex);
}

// The draft's scalar_mult_vfy cases (one valid, then Y_i1 and the identity), followed by
// RFC 9496's invalid encodings: non-canonical field elements, then negative ones.
TEST(CpaceTest, SharedSecretRejectsWhatTheDraftRejects) {
    const auto s = fixedFromHex<cpace::kScalarBytes>(
        "7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    // The valid element comes first to show that this scalar works, so the refusals below are down
    // to the element alone.
    const std::optional<cpace::Element> valid = cpace::sharedSecret(
        s, fixedFromHex<cpace::kElementBytes>(
               "2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"));
    ASSERT_TRUE(valid);
    EXPECT_EQ(toHex(*valid), "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");

    // The first entry differs from the valid element above only in its leading byte, 2b instead of
    // 2c. An empty optional is how sharedSecret() reports a refusal.
    for (const std::string_view hex : {
             "2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c",
             "0000000000000000000000000000000000000000000000000000000000000000",
             "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
             "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "0100000000000000000000000000000000000000000000000000000000000000",
             "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
             "ed57ffd8c914fb201471d1c3d245ce3c746fcbe63a3679d51b6a516ebebe0e20",
         }) {
        EXPECT_FALSE(cpace::sharedSecret(s, fixedFromHex<cpace::kElementBytes>(hex))) << hex;
    }
}

constexpr std::string_view kCode = "042917";
// These fingerprints have four bytes where a real SHA-256 one has 32. The exchange tests need them
// only as distinct texts.
constexpr std::string_view kHostFp = "sha-256 AA:BB:CC:DD";
constexpr std::string_view kJoinerFp = "sha-256 11:22:33:44";
constexpr std::string_view kOtherFp = "sha-256 66:66:66:66";

struct Pair {
    CodeExchange joiner;
    CodeExchange host;
};

// Runs both sides up to the point where tags can be made. Both finish() calls are expected to
// succeed even when the two codes differ, because a share does not reveal that; callers see the
// difference in confirms(). The exchanges are moved out of their optionals into the returned pair.
Pair exchange(std::string_view joinerCode, std::string_view hostCode) {
    std::optional<CodeExchange> joiner = CodeExchange::start(joinerCode, CodeRole::Joiner);
    std::optional<CodeExchange> host = CodeExchange::start(hostCode, CodeRole::Host);
    // value() throws, failing the test, if either did not start.
    const std::string joinerShare = joiner.value().share();
    EXPECT_TRUE(joiner->finish(host.value().share()));
    EXPECT_TRUE(host->finish(joinerShare));
    return Pair{std::move(*joiner), std::move(*host)};
}

TEST(CallCodeTest, RightCodeConfirmsBothWays) {
    const Pair p = exchange(kCode, kCode);
    const std::string joinerTag = p.joiner.confirmation(CodeRole::Joiner, kHostFp, kJoinerFp);
    const std::string hostTag = p.host.confirmation(CodeRole::Host, kHostFp, kJoinerFp);
    // 88 characters is what padded base64 makes of 64 bytes: 22 groups of four.
    EXPECT_EQ(joinerTag.size(), 88u);
    // The role passed to confirms() is that of the side that made the tag, not of the side
    // checking it. Both fingerprints go in the same order, host then joiner, on either side.
    EXPECT_TRUE(p.host.confirms(CodeRole::Joiner, kHostFp, kJoinerFp, joinerTag));
    EXPECT_TRUE(p.joiner.confirms(CodeRole::Host, kHostFp, kJoinerFp, hostTag));
    // A tag sent back to the side that made it is not the other side's.
    EXPECT_NE(joinerTag, hostTag);
    EXPECT_FALSE(p.joiner.confirms(CodeRole::Host, kHostFp, kJoinerFp, joinerTag));
    EXPECT_FALSE(p.host.confirms(CodeRole::Joiner, kHostFp, kJoinerFp, hostTag));
}

TEST(CallCodeTest, WrongCodeDoesNotConfirm) {
    // The codes differ in the last digit only, and that must be enough to make both tags fail.
    const Pair p = exchange("042918", kCode);
    EXPECT_FALSE(p.host.confirms(CodeRole::Joiner, kHostFp, kJoinerFp,
                                 p.joiner.confirmation(CodeRole::Joiner, kHostFp, kJoinerFp)));
    EXPECT_FALSE(p.joiner.confirms(CodeRole::Host, kHostFp, kJoinerFp,
                                   p.host.confirmation(CodeRole::Host, kHostFp, kJoinerFp)));
}

// What the receiving side saw in the signaling when someone in the middle replaced an SDP's
// fingerprint with its own, or swapped the two.
TEST(CallCodeTest, ReplacedFingerprintDoesNotConfirm) {
    const Pair p = exchange(kCode, kCode);
    struct Seen {
        std::string_view host, joiner;
    };
    // Tags are made over the real fingerprints and checked against what was seen: the host's
    // replaced, the joiner's replaced, the two swapped, and the host's missing. The swapped case
    // holds the same two texts, so it fails only if their positions count.
    for (const Seen seen : {Seen{kOtherFp, kJoinerFp}, Seen{kHostFp, kOtherFp},
                            Seen{kJoinerFp, kHostFp}, Seen{"", kJoinerFp}}) {
        EXPECT_FALSE(p.host.confirms(CodeRole::Joiner, seen.host, seen.joiner,
                                     p.joiner.confirmation(CodeRole::Joiner, kHostFp, kJoinerFp)))
            << seen.host << " / " << seen.joiner;
        EXPECT_FALSE(p.joiner.confirms(CodeRole::Host, seen.host, seen.joiner,
                                       p.host.confirmation(CodeRole::Host, kHostFp, kJoinerFp)))
            << seen.host << " / " << seen.joiner;
    }
}

TEST(CallCodeTest, InvalidSharesAreRejected) {
    // The draft's Ya in standard base64; its last digit carries two unused bits.
    const std::string ya = "1rrEgPLDhsOU78fEetuZJdzSYwtk8kDFD40O7EgrkVc=";
    struct ShareCase {
        std::string text;
        bool valid;
    };
    // 32 bytes are 256 bits, but 43 base64 digits carry 258, which leaves two spare bits in the
    // last digit. "c" is 28, binary 011100, with both spare bits zero; "d" is 29, 011101, and
    // would name the same bytes in a second spelling, so it is refused.
    const ShareCase cases[] = {
        {ya, true},
        {"", false},
        {"not base64 at all", false},
        {"1rrEgPLDhsOU78fEetuZJdzSYwtk8kDFD40O7EgrkVd=", false},  // unused bits set
        {"1rrEgPLDhsOU78fEetuZJdzSYwtk8kDFD40O7EgrkVc", false},   // padding missing
        {ya + "\n", false},
        {" " + ya, false},
        {base64OfHex(std::string(62, '0')), false},  // 31 bytes
        {base64OfHex(std::string(66, '0')), false},  // 33 bytes
        {base64OfHex(std::string(64, '0')), false},  // the identity
        {base64OfHex("2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"), false},
        {base64OfHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        {base64OfHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        {base64OfHex("0100000000000000000000000000000000000000000000000000000000000000"), false},
    };
    for (const ShareCase& c : cases) {
        // Every case needs a fresh exchange, since finish() accepts one share at most.
        std::optional<CodeExchange> host = CodeExchange::start(kCode, CodeRole::Host);
        ASSERT_TRUE(host);
        EXPECT_EQ(host->finish(c.text), c.valid) << c.text;
        // The confirmation is empty exactly when the share was refused, so a side without a key
        // has no tag to send.
        EXPECT_EQ(host->confirmation(CodeRole::Host, kHostFp, kJoinerFp).empty(), !c.valid)
            << c.text;
        if (!c.valid) {
            // The made-up tag has the length of a real one, so its size alone does not explain the
            // refusal.
            EXPECT_FALSE(
                host->confirms(CodeRole::Joiner, kHostFp, kJoinerFp, std::string(88, 'A')));
        }
    }
}

// Someone who recorded a whole successful exchange replays the joiner's messages to the host's
// next exchange, even under the same code: the host's fresh scalar makes a new key.
TEST(CallCodeTest, ReplayedShareDoesNotConfirm) {
    const Pair recorded = exchange(kCode, kCode);
    const std::string recordedTag =
        recorded.joiner.confirmation(CodeRole::Joiner, kHostFp, kJoinerFp);
    const std::string recordedShare = recorded.joiner.share();

    std::optional<CodeExchange> host = CodeExchange::start(kCode, CodeRole::Host);
    ASSERT_TRUE(host);
    // Same code, different share: the new exchange must not repeat the recorded one.
    EXPECT_NE(host->share(), recorded.host.share());
    // The replayed share is still a valid element, so finish() takes it; the replay fails at the
    // tag, which belongs to the old key.
    ASSERT_TRUE(host->finish(recordedShare));
    EXPECT_FALSE(host->confirms(CodeRole::Joiner, kHostFp, kJoinerFp, recordedTag));
    // Nor does a second share make it start over.
    EXPECT_FALSE(host->finish(recordedShare));
    // The refused second finish() also takes away the key from the first, so the exchange can no
    // longer produce a tag.
    EXPECT_TRUE(host->confirmation(CodeRole::Host, kHostFp, kJoinerFp).empty());
}

TEST(CallCodeTest, GateReplacesCodeAfterThreeFailuresInARow) {
    struct GateCase {
        std::string_view events;  // F a failure, S a success
        size_t replacements;
    };
    // A success sets the count back: "FFSFF" has four failures but never three in a row, while
    // "FFSFFF" reaches three after the S. A replacement starts the count afresh too, so six
    // failures replace the code twice, not four times.
    for (const GateCase& c : {GateCase{"FF", 0}, GateCase{"FFF", 1}, GateCase{"FFSF", 0},
                              GateCase{"FFSFF", 0}, GateCase{"FFSFFF", 1}, GateCase{"FFFFFF", 2}}) {
        std::vector<std::string> codes;
        // The callback holds a reference to codes, so the list is declared before the gate and
        // outlives it. The gate reports its first code while being constructed, which is why one
        // entry is there before any event and why the later count is 1 plus the replacements.
        CallCodeGate gate([&codes](const std::string& code) { codes.push_back(code); });
        ASSERT_EQ(codes.size(), 1u);
        for (const char event : c.events) {
            if (event == 'F') {
                gate.recordFailure();
            } else {
                gate.recordSuccess();
            }
        }
        EXPECT_EQ(codes.size(), 1 + c.replacements) << c.events;
        EXPECT_EQ(gate.current(), codes.back()) << c.events;
        for (const std::string& code : codes) {
            // Each code handed out must already be in normal form, the first one included.
            EXPECT_EQ(normalizeCallCode(code), code);
        }
    }
}

TEST(CallCodeTest, NormalizeCallCode) {
    struct NormalizeCase {
        std::string_view typed, code;
    };
    // Blanks, tabs and line ends are dropped wherever they stand; what remains must be exactly six
    // ASCII digits, otherwise the result is empty. The full-width zero is split into two literals
    // because a hex escape would swallow the digits after it. The null case passes its length, 7,
    // as a view made from the plain literal would end at the null.
    for (const NormalizeCase& c : {
             NormalizeCase{"042917", "042917"},
             NormalizeCase{" 042 917 ", "042917"},
             NormalizeCase{"0 4 2\t9 1 7\r\n", "042917"},
             NormalizeCase{"000000", "000000"},
             NormalizeCase{"", ""},
             NormalizeCase{"   ", ""},
             NormalizeCase{"04291", ""},
             NormalizeCase{"0429170", ""},
             NormalizeCase{"042-917", ""},
             NormalizeCase{"O42917", ""},
             NormalizeCase{"\xef\xbc\x90"
                           "42917",
                           ""},  // a full-width zero
             NormalizeCase{std::string_view("042\0917", 7), ""},
         }) {
        EXPECT_EQ(normalizeCallCode(c.typed), c.code) << c.typed;
    }
}

TEST(CallCodeTest, SdpFingerprint) {
    struct SdpCase {
        std::string_view sdp, fingerprint;
    };
    // The first fingerprint line wins, and blanks around its value are trimmed. Lines may end in
    // CRLF, in LF alone, or with the text itself. The attribute must open its line and be followed
    // by a colon, so "x a=fingerprint:" and "a=fingerprint-x" both count as none, which gives an
    // empty result.
    for (const SdpCase& c : {
             SdpCase{"v=0\r\na=fingerprint:sha-256 AB:CD:EF\r\nm=application 9\r\n",
                     "sha-256 AB:CD:EF"},
             SdpCase{"v=0\na=fingerprint: sha-256 AB:CD  \n", "sha-256 AB:CD"},
             SdpCase{"a=fingerprint:sha-256 01:02\r\na=fingerprint:sha-256 03:04\r\n",
                     "sha-256 01:02"},
             SdpCase{"v=0\r\na=fingerprint:sha-256 AB:CD", "sha-256 AB:CD"},
             SdpCase{"v=0\r\nx a=fingerprint:sha-256 AB\r\na=fingerprint-x\r\n", ""},
             SdpCase{"v=0\r\na=setup:actpass\r\n", ""},
             SdpCase{"", ""},
         }) {
        EXPECT_EQ(sdpFingerprint(c.sdp), c.fingerprint) << c.sdp;
    }
}

}  // namespace
}  // namespace duetline
