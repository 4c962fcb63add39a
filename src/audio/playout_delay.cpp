#include "audio/playout_delay.h"

#include <algorithm>

namespace duetline {

void PlayoutDelay::played(uint64_t blockFrames, uint64_t waitingFrames) {
    framesSeen += blockFrames;
    leastWaiting = std::min(leastWaiting, waitingFrames);
}

void PlayoutDelay::underrun() {
    restart();
}

uint64_t PlayoutDelay::cutDue() {
    if (framesSeen < kWindowFrames) {
        return 0;
    }
    const uint64_t spare = leastWaiting > kReserveFrames ? leastWaiting - kReserveFrames : 0;
    restart();
    return spare >= kLeastCutFrames ? spare : 0;
}

void PlayoutDelay::restart() {
    framesSeen = 0;
    leastWaiting = std::numeric_limits<uint64_t>::max();
}

}  // namespace duetline
