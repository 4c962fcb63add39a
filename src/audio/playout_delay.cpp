#include "audio/playout_delay.h"

#include <algorithm>

namespace duetline {

bool PlayoutDelay::frameTaken(uint32_t queued) {
    leastQueued = std::min(leastQueued, queued);
    if (++framesSeen < kWindowFrames) {
        return false;
    }
    const bool spare = leastQueued > 0;
    framesSeen = 0;
    leastQueued = std::numeric_limits<uint32_t>::max();
    return spare;
}

void PlayoutDelay::underrun() {
    framesSeen = 0;
    leastQueued = std::numeric_limits<uint32_t>::max();
}

}  // namespace duetline
