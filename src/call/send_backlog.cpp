#include "call/send_backlog.h"

namespace duetline {

bool SendBacklog::admits(uint32_t peerSilentMs) {
    if (peerSilentMs <= kSendHoldAfterMs) {
        return true;
    }
    ++dropped_;
    return false;
}

}  // namespace duetline
