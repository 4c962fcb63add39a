#pragma once
// The secret that lets the joiner of a call join it again after its network was cut: the
// ICE password of the answer the host applied, which only the two peers know (every "hello"
// gets the same offer, so nothing of the offer is secret). Never logged.

#include <mutex>
#include <string>

namespace duetline {

class ResumeToken {
public:
    // The "a=ice-pwd:" value of an SDP, or "" when it has none.
    static std::string fromSdp(const std::string& sdp);

    // Any thread.
    void set(std::string token);
    std::string value() const;
    // Constant time in the stored token's length; false while none is stored.
    bool matches(const std::string& offered) const;

private:
    mutable std::mutex mutex_;
    std::string token_;
};

}  // namespace duetline
