/*
 * Turns two certificate fingerprints into three words by bringing each to one spelling, joining
 * them host first, hashing the result with a slow password hash and using its first three bytes as
 * indexes into a fixed list. No state is kept between calls. Both sides compute this separately,
 * so the word list and its order, the salt, the limits and the input layout must be identical on
 * both, or an honest call shows different words. Failures come back as an empty string.
 */
#include "call/check_words.h"

#include <sodium.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace duetline {

namespace {

// Chosen to be told apart over a poor voice line: 3 to 7 letters, no two a single letter apart,
// none that sounds like another word, few that rhyme.
constexpr std::array<std::string_view, 256> kWords = {
    "otter",   "badger",  "camel",   "eagle",   "falcon",  "giraffe", "hippo",   "koala",
    "llama",   "monkey",  "panda",   "parrot",  "pelican", "penguin", "pigeon",  "rabbit",
    "raven",   "salmon",  "shark",   "spider",  "tiger",   "turtle",  "zebra",   "wolf",
    "bison",   "cobra",   "dolphin", "lobster", "oyster",  "puffin",  "turkey",  "frog",
    "snail",   "chicken", "rooster", "lion",    "swan",    "orca",    "beetle",  "octopus",
    "gorilla", "buffalo", "leopard", "panther", "sparrow", "amber",   "river",   "forest",
    "meadow",  "valley",  "canyon",  "island",  "ocean",   "planet",  "comet",   "galaxy",
    "thunder", "storm",   "cloud",   "breeze",  "flame",   "stone",   "pebble",  "marble",
    "crystal", "garden",  "orchard", "jungle",  "summit",  "cliff",   "volcano", "sunset",
    "rainbow", "brook",   "field",   "oasis",   "willow",  "maple",   "birch",   "acorn",
    "tulip",   "daisy",   "orchid",  "cactus",  "bamboo",  "clover",  "lotus",   "poppy",
    "lantern", "anchor",  "arrow",   "basket",  "candle",  "carpet",  "castle",  "compass",
    "cookie",  "cotton",  "engine",  "feather", "guitar",  "hammer",  "helmet",  "jacket",
    "kettle",  "magnet",  "mirror",  "pencil",  "puzzle",  "rocket",  "shovel",  "ticket",
    "tunnel",  "violin",  "wallet",  "trumpet", "piano",   "banjo",   "flute",   "harp",
    "laptop",  "radio",   "tablet",  "glove",   "scarf",   "ribbon",  "blanket", "bridge",
    "tower",   "temple",  "palace",  "cabin",   "cottage", "tractor", "bicycle", "canoe",
    "kayak",   "train",   "truck",   "taxi",    "balloon", "wizard",  "queen",   "captain",
    "doctor",  "farmer",  "baker",   "artist",  "giant",   "dragon",  "unicorn", "angel",
    "sofa",    "clock",   "spoon",   "plate",   "teapot",  "brush",   "zipper",  "trophy",
    "crown",   "shield",  "apple",   "banana",  "cherry",  "lemon",   "mango",   "olive",
    "orange",  "peach",   "grape",   "kiwi",    "coconut", "walnut",  "peanut",  "almond",
    "pepper",  "potato",  "onion",   "garlic",  "celery",  "pumpkin", "noodle",  "waffle",
    "pancake", "pretzel", "bagel",   "toast",   "butter",  "cheese",  "honey",   "sugar",
    "cocoa",   "coffee",  "salad",   "pizza",   "burrito", "sushi",   "pasta",   "jelly",
    "candy",   "ginger",  "vanilla", "juice",   "crimson", "scarlet", "indigo",  "purple",
    "yellow",  "green",   "silver",  "bronze",  "copper",  "ivory",   "navy",    "black",
    "white",   "jazz",    "polka",   "opera",   "circus",  "picnic",  "holiday", "journey",
    "riddle",  "secret",  "magic",   "dream",   "echo",    "shadow",  "whisper", "cowboy",
    "lucky",   "brave",   "gentle",  "quick",   "shiny",   "sleepy",  "windy",   "velvet",
    "fossil",  "pyramid", "safari",  "museum",  "mammoth", "emerald", "parade",  "walrus",
    "parsley", "avocado", "meteor",  "tundra",  "nutmeg",  "thistle", "ostrich", "mustard",
};

// Argon2id at these limits takes about 40 ms on one desktop core (37-50 ms measured). Someone
// in the middle who must make its words match words already fixed needs about 2^24 tries of
// its own certificates: some 190 core-hours (eight core-days), each try holding 32 MiB.
constexpr unsigned long long kOpsLimit = 3;
// In bytes: 32 shifted left by 20 is 33554432. Each call allocates this much for the duration of
// the hash.
constexpr size_t kMemLimit = size_t{32} << 20;

// Names the purpose, so these hashes are of no use for anything else.
constexpr unsigned char kSalt[crypto_pwhash_SALTBYTES] = {'d', 'u', 'e', 't', 'l', 'i', 'n', 'e',
                                                          ' ', 'w', 'o', 'r', 'd', 's', ' ', '1'};
// The array takes its length from the library, and a longer one would be padded with zeros without
// a word; this stops the build instead.
static_assert(sizeof(kSalt) == 16);

// Only space and tab count, so a line break inside a fingerprint makes normalise() refuse it.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// "sha-256 ab:cd" -> "AB:CD"; "" for anything but hex digits and colons.
std::string normalise(std::string_view fingerprint) {
    while (!fingerprint.empty() && isBlank(fingerprint.front())) {
        fingerprint.remove_prefix(1);
    }
    static constexpr std::string_view kAlgorithm = "sha-256";
    // The strict size comparison keeps the index in range, and the blank after the name is
    // required: "sha-256AB" keeps its prefix and is then refused at the 's'.
    if (fingerprint.size() > kAlgorithm.size() && isBlank(fingerprint[kAlgorithm.size()])) {
        bool named = true;
        for (size_t i = 0; i < kAlgorithm.size(); ++i) {
            // The cast matters: passing a negative char to tolower, isxdigit or toupper is
            // undefined.
            named =
                named && std::tolower(static_cast<unsigned char>(fingerprint[i])) == kAlgorithm[i];
        }
        if (named) {
            fingerprint.remove_prefix(kAlgorithm.size());
        }
    }
    std::string out;
    bool anyDigit = false;
    for (const char c : fingerprint) {
        // Also drops the blank left behind once the algorithm name is removed.
        if (isBlank(c)) {
            continue;
        }
        const bool digit = std::isxdigit(static_cast<unsigned char>(c)) != 0;
        if (!digit && c != ':') {
            // One foreign character voids the whole fingerprint; skipping it could let two
            // different inputs end up the same.
            return {};
        }
        anyDigit = anyDigit || digit;
        // Upper case makes "ab:cd" and "AB:CD" hash alike. Colons are kept, so "ABCD" remains a
        // different input.
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    // Colons alone, such as ":::", count as empty.
    return anyDigit ? out : std::string{};
}

// Length-prefixed, so no two different pairs of fingerprints run together into the same input.
void appendField(std::string& out, const std::string& field) {
    // Four bytes, highest first, whatever the machine's byte order: a 95-character fingerprint (32
    // hex pairs and 31 colons) is preceded by 00 00 00 5F.
    const auto size = static_cast<uint32_t>(field.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    out += field;
}

}  // namespace

const std::array<std::string_view, 256>& checkWordList() {
    return kWords;
}

// The order of the arguments is part of the input: swapping them gives other words, so the joiner
// must pass the host's fingerprint first too, not its own.
std::string checkWords(std::string_view hostFingerprint, std::string_view joinerFingerprint) {
    try {
        const std::string host = normalise(hostFingerprint);
        const std::string joiner = normalise(joinerFingerprint);
        // sodium_init() returns 1 when the library is already set up, so only a negative value is
        // a failure and repeated calls are fine.
        if (host.empty() || joiner.empty() || sodium_init() < 0) {
            return {};
        }
        std::string input;
        appendField(input, host);
        appendField(input, joiner);

        // The shortest output the library allows, of which only the first three bytes are used: 24
        // bits, hence the 2^24 tries above.
        unsigned char hash[crypto_pwhash_BYTES_MIN];
        // Fails mainly when the memory cannot be had. The salt is fixed rather than random because
        // both sides must reach the same hash.
        if (crypto_pwhash(hash, sizeof(hash), input.data(), input.size(), kSalt, kOpsLimit,
                          kMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
            return {};
        }
        std::string words;
        for (size_t i = 0; i < 3; ++i) {
            if (i > 0) {
                words += ' ';
            }
            // A byte runs from 0 to 255 and the list has 256 entries, so every value is a valid
            // index and all words are equally likely. Bytes 0, 45, 2 give "otter amber camel"; a
            // word may repeat.
            words += kWords[hash[i]];
        }
        return words;
    } catch (const std::exception&) {
        // Running out of memory while building the strings ends like any other failure, with no
        // exception reaching the calling thread.
        return {};
    }
}

}  // namespace duetline
