/*
 * Makes and checks six-digit codes, turns one into a key shared with the peer, and confirms that
 * key over both fingerprints. A CodeExchange runs one way: start() draws the scalar and computes
 * the share to send, finish() takes the peer's share and derives the MAC key, and confirmation()
 * and confirms() then both work from tag(). state_ gates these steps, so a call out of order gives
 * false or an empty result. CallCodeGate has no link to an exchange, so callers report outcomes to
 * it.
 */
#include "signaling/call_code.h"

#include <sodium.h>

#include <cstdint>
#include <utility>

namespace duetline {

namespace {

constexpr size_t kCodeDigits = 6;
// Must stay ten to the power kCodeDigits. With a larger value a draw could have seven digits, and
// the padding count kCodeDigits - code.size() in makeCallCode() would wrap around to a huge
// number.
constexpr uint32_t kCodeValues = 1000000;

// CPace's sid stays empty: each call's freshness comes from both sides' random scalars, and the
// code itself is fresh for every call, so there is nothing a session id would add.
constexpr std::string_view kChannelId = "duetline call code";
constexpr std::string_view kSid = "";

// Both peers must hold the same bytes here, or no tag matches. The two texts differ so that a
// side's own tag cannot be returned to it as the other's.
constexpr std::string_view kJoinerLabel = "duetline call code: joiner confirms";
constexpr std::string_view kHostLabel = "duetline call code: host confirms";

std::string toBase64(cpace::ByteView bytes) {
    // The macro counts the terminating NUL that libsodium writes: 32 bytes need 45 characters
    // here, 44 after the pop_back() below.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminating NUL
    return text;
}

// Strict: the whole text, padded, canonical, and exactly out.size() bytes long.
template <size_t N>
bool fromBase64(std::string_view text, std::array<unsigned char, N>& out) {
    size_t length = 0;
    // With no end pointer, libsodium fails on text it cannot read to the end, and with no ignore
    // list a space is an error too. Shorter text can still decode, hence the length check: a
    // 32-byte share takes 44 characters.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != out.size()) {
        sodium_memzero(out.data(), out.size());
        return false;
    }
    return true;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string makeCallCode() {
    if (sodium_init() < 0) {
        return {};
    }
    std::string code = std::to_string(randombytes_uniform(kCodeValues));
    // A draw of 42917 prints as five digits, so one zero goes in front: 042917.
    code.insert(0, kCodeDigits - code.size(), '0');
    return code;
}

std::string normalizeCallCode(std::string_view typed) {
    std::string code;
    for (const char c : typed) {
        if (isSpace(c)) {
            continue;
        }
        // "042 917" passes as 042917; a seventh digit refuses the whole text instead of being cut
        // off.
        if (c < '0' || c > '9' || code.size() == kCodeDigits) {
            return {};
        }
        code.push_back(c);
    }
    return code.size() == kCodeDigits ? code : std::string();
}

std::string sdpFingerprint(std::string_view sdp) {
    constexpr std::string_view kPrefix = "a=fingerprint:";
    while (!sdp.empty()) {
        const size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        // When no newline is left, end is npos: line took the whole rest and sdp becomes empty,
        // which ends the loop after a last line without a line break.
        sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
        if (!line.starts_with(kPrefix)) {
            continue;
        }
        line.remove_prefix(kPrefix.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\r')) {
            line.remove_prefix(1);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        return std::string(line);
    }
    return {};
}

std::optional<CodeExchange> CodeExchange::start(std::string_view code, CodeRole role) {
    if (code.empty() || sodium_init() < 0) {
        return std::nullopt;
    }
    const std::optional<cpace::Scalar> scalar = cpace::sampleScalar();
    if (!scalar) {
        return std::nullopt;
    }
    CodeExchange exchange(role);
    exchange.scalar_ = *scalar;
    cpace::Element g = cpace::calculateGenerator(cpace::asBytes(code), cpace::asBytes(kChannelId),
                                                 cpace::asBytes(kSid));
    const std::optional<cpace::Element> share = cpace::publicShare(exchange.scalar_, g);
    sodium_memzero(g.data(), g.size());
    if (!share) {
        return std::nullopt;
    }
    exchange.ownShare_ = *share;
    return exchange;
}

CodeExchange::CodeExchange(CodeExchange&& other) noexcept : role_(other.role_) {
    takeFrom(other);
}

CodeExchange& CodeExchange::operator=(CodeExchange&& other) noexcept {
    if (this != &other) {
        wipe();
        role_ = other.role_;
        takeFrom(other);
    }
    return *this;
}

CodeExchange::~CodeExchange() {
    wipe();
}

// Moving a std::array copies its bytes, so the source is wiped to leave the secrets in one object.
// It ends up Spent and refuses finish() and the tags. The callers set role_ themselves.
void CodeExchange::takeFrom(CodeExchange& other) noexcept {
    state_ = other.state_;
    scalar_ = other.scalar_;
    ownShare_ = other.ownShare_;
    peerShare_ = other.peerShare_;
    macKey_ = other.macKey_;
    other.wipe();
}

// Clears the two secrets kept between calls; the shares are public and stay. A compiler may drop a
// plain memset() here, but not sodium_memzero().
void CodeExchange::wipe() noexcept {
    sodium_memzero(scalar_.data(), scalar_.size());
    sodium_memzero(macKey_.data(), macKey_.size());
    state_ = State::Spent;
}

std::string CodeExchange::share() const {
    return toBase64(ownShare_);
}

bool CodeExchange::finish(std::string_view peerShare) {
    if (state_ != State::Waiting) {
        // A second share for one exchange is not something an honest peer sends.
        wipe();
        return false;
    }
    cpace::Element peer{};
    if (!fromBase64(peerShare, peer)) {
        return false;
    }
    std::optional<cpace::Element> k = cpace::sharedSecret(scalar_, peer);
    if (!k) {
        return false;
    }
    const bool joiner = role_ == CodeRole::Joiner;
    // The joiner's share goes first whichever side runs this, so both hash the same bytes.
    // Ordering by own and peer would give the two sides different keys.
    const cpace::Element& ya = joiner ? ownShare_ : peer;
    const cpace::Element& yb = joiner ? peer : ownShare_;
    cpace::Isk isk = cpace::intermediateKey(cpace::asBytes(kSid), *k, ya, {}, yb, {});
    sodium_memzero(k->data(), k->size());

    // The draft's key confirmation: mac_key = H("CPaceMac" || sid || ISK).
    constexpr std::string_view kMacLabel = "CPaceMac";
    crypto_hash_sha512_state hash;
    crypto_hash_sha512_init(&hash);
    crypto_hash_sha512_update(&hash, cpace::asBytes(kMacLabel).data(), kMacLabel.size());
    crypto_hash_sha512_update(&hash, cpace::asBytes(kSid).data(), kSid.size());
    crypto_hash_sha512_update(&hash, isk.data(), isk.size());
    crypto_hash_sha512_final(&hash, macKey_.data());
    sodium_memzero(&hash, sizeof hash);
    sodium_memzero(isk.data(), isk.size());

    sodium_memzero(scalar_.data(), scalar_.size());
    peerShare_ = peer;
    state_ = State::Finished;
    return true;
}

// Builds the MAC input from roles instead of own and peer, so the sender's confirmation() and the
// receiver's confirms() get equal tags when the key, shares and fingerprints agree. lvCat() puts a
// length before each field, so text cannot shift from one fingerprint into the other.
std::optional<CodeExchange::Tag> CodeExchange::tag(CodeRole who, std::string_view hostFingerprint,
                                                   std::string_view joinerFingerprint) const {
    if (state_ != State::Finished) {
        return std::nullopt;
    }
    const bool joiner = role_ == CodeRole::Joiner;
    const cpace::Element& joinerShare = joiner ? ownShare_ : peerShare_;
    const cpace::Element& hostShare = joiner ? peerShare_ : ownShare_;
    const std::string_view label = who == CodeRole::Joiner ? kJoinerLabel : kHostLabel;
    const cpace::Bytes message =
        cpace::lvCat({cpace::asBytes(label), joinerShare, hostShare,
                      cpace::asBytes(joinerFingerprint), cpace::asBytes(hostFingerprint)});

    crypto_auth_hmacsha512_state mac;
    Tag out{};
    crypto_auth_hmacsha512_init(&mac, macKey_.data(), macKey_.size());
    crypto_auth_hmacsha512_update(&mac, message.data(), message.size());
    crypto_auth_hmacsha512_final(&mac, out.data());
    sodium_memzero(&mac, sizeof mac);
    return out;
}

std::string CodeExchange::confirmation(CodeRole who, std::string_view hostFingerprint,
                                       std::string_view joinerFingerprint) const {
    const std::optional<Tag> expected = tag(who, hostFingerprint, joinerFingerprint);
    return expected ? toBase64(*expected) : std::string();
}

bool CodeExchange::confirms(CodeRole who, std::string_view hostFingerprint,
                            std::string_view joinerFingerprint, std::string_view tagText) const {
    const std::optional<Tag> expected = tag(who, hostFingerprint, joinerFingerprint);
    Tag received{};
    if (!expected || !fromBase64(tagText, received)) {
        return false;
    }
    return sodium_memcmp(expected->data(), received.data(), kTagBytes) == 0;
}

CallCodeGate::CallCodeGate(std::function<void(const std::string& code)> onNewCode)
    : onNewCode_(std::move(onNewCode)), code_(makeCallCode()) {
    if (onNewCode_) {
        onNewCode_(code_);
    }
}

std::string CallCodeGate::current() const {
    std::lock_guard lock(mutex_);
    return code_;
}

void CallCodeGate::recordFailure() {
    std::string replacement;
    {
        std::lock_guard lock(mutex_);
        if (++failures_ < kWrongCodeLimit) {
            return;
        }
        // So wrong guesses cannot add up against one code: each stays a one-in-a-million try.
        failures_ = 0;
        code_ = makeCallCode();
        // Copied under the mutex, since code_ may change again once it is released. The callback
        // runs after that, so it can call current() without locking mutex_ twice.
        replacement = code_;
    }
    if (onNewCode_) {
        onNewCode_(replacement);
    }
}

void CallCodeGate::recordSuccess() {
    std::lock_guard lock(mutex_);
    failures_ = 0;
}

}  // namespace duetline
