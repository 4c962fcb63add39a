#pragma once
// Which call a resume hello is for: the ICE password of the answer the host applied. It
// travels in the clear with the answer, so it is only a routing hint: what lets a joiner back
// in is its proof (resume_proof.h) and then its DTLS certificate. Never logged.

#include <string>

#include "call/guarded_text.h"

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
    GuardedText token_;
};

}  // namespace duetline
