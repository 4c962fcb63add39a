#include "call/send_backlog.h"

namespace duetline {

bool SendBacklog::admits(uint32_t peerSilentMs, uint32_t nowMs) {
    // When the peer was last heard, as far as the reading goes (it may be up to a watch period
    // old, which only makes this later than the truth).
    const uint32_t heardAtMs = nowMs - peerSilentMs;
    const bool sentSinceHeard = sentAny_ && static_cast<int32_t>(lastSentMs_ - heardAtMs) >= 0;
    if (peerSilentMs <= kSendHoldAfterMs || !sentSinceHeard) {
        sentAny_ = true;
        lastSentMs_ = nowMs;
        return true;
    }
    ++dropped_;
    return false;
}

}  // namespace duetline
