#pragma once
// The call code: six digits the host shows and the joiner types. It keys a CPace exchange over
// the signaling, then each side proves with a tag over both DTLS fingerprints that it saw the
// same ones, so a recording of the signaling gives no faster way to the code than guessing
// online, and a man in the middle of it cannot swap the fingerprints without the code.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "signaling/cpace.h"

namespace duetline {

// Six random digits, fresh for every call, such as "042917"; empty when libsodium cannot start.
std::string makeCallCode();
// What the user typed without spaces; empty unless exactly six ASCII digits remain.
std::string normalizeCallCode(std::string_view typed);
// The value of the first "a=fingerprint:" line of an SDP ("sha-256 AB:CD:..."), trimmed of
// spaces and CR; empty when there is none.
std::string sdpFingerprint(std::string_view sdp);

// Wrong codes in a row after which the host's code is replaced.
inline constexpr int kWrongCodeLimit = 3;

enum class CodeRole { Joiner, Host };  // the joiner is CPace's initiator, the host the responder

// One side of the exchange keyed by the call code, then key confirmation over both DTLS
// fingerprints.
class CodeExchange {
public:
    // Empty when libsodium cannot start or the code is empty. Fresh random scalar each time.
    static std::optional<CodeExchange> start(std::string_view code, CodeRole role);

    CodeExchange(CodeExchange&& other) noexcept;
    CodeExchange& operator=(CodeExchange&& other) noexcept;
    CodeExchange(const CodeExchange&) = delete;
    CodeExchange& operator=(const CodeExchange&) = delete;
    ~CodeExchange();

    // This side's public share, standard base64 with padding, for a JSON member.
    std::string share() const;
    // Takes the peer's share (base64). False for text that is not base64 of a valid,
    // non-identity ristretto255 element, and for any call after one that succeeded; after
    // false, confirmation() is empty and confirms() false.
    bool finish(std::string_view peerShare);
    // After finish(): the tag (base64) that side `who` sends, an HMAC-SHA-512 under a key
    // derived from ISK, over a label naming `who` and lv_cat of both shares and both
    // fingerprints.
    std::string confirmation(CodeRole who, std::string_view hostFingerprint,
                             std::string_view joinerFingerprint) const;
    // Constant-time comparison with what confirmation() would give.
    bool confirms(CodeRole who, std::string_view hostFingerprint,
                  std::string_view joinerFingerprint, std::string_view tag) const;

private:
    static constexpr size_t kTagBytes = 64;
    using Tag = std::array<unsigned char, kTagBytes>;

    explicit CodeExchange(CodeRole role) : role_(role) {}
    std::optional<Tag> tag(CodeRole who, std::string_view hostFingerprint,
                           std::string_view joinerFingerprint) const;
    void takeFrom(CodeExchange& other) noexcept;
    void wipe() noexcept;

    enum class State { Waiting, Finished, Spent };

    CodeRole role_;
    State state_ = State::Waiting;
    cpace::Scalar scalar_{};
    cpace::Element ownShare_{};
    cpace::Element peerShare_{};
    std::array<unsigned char, 64> macKey_{};  // from ISK; the tags' only key
};

// The host's current code: shown to its user, replaced by a fresh one after
// kWrongCodeLimit failures in a row. Any thread (its own mutex, a leaf).
class CallCodeGate {
public:
    // `onNewCode` is called with the first code at once, and with each replacement (outside
    // the mutex).
    explicit CallCodeGate(std::function<void(const std::string& code)> onNewCode = {});

    std::string current() const;
    void recordFailure();
    void recordSuccess();  // resets the count

private:
    const std::function<void(const std::string& code)> onNewCode_;
    mutable std::mutex mutex_;
    std::string code_;  // guarded by mutex_
    int failures_ = 0;  // guarded by mutex_, failures in a row
};

}  // namespace duetline
