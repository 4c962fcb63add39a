#include "audio/send_pacer.h"

#include <algorithm>

namespace duetline {

std::chrono::microseconds SendPacer::afterRead(size_t taken, size_t wanted, uint64_t left,
                                               bool late) {
    if (taken == 0) {
        return std::chrono::microseconds{0};
    }
    if (late || taken < wanted) {
        starved_ = true;
        left = 0;
    }
    leastLeft_ = std::min(leastLeft_, left);
    if (++reads_ >= kWindowReads) {
        // Learn the reserve from the worst moment of the window: grow fast after a frame that
        // was not ready in time, shrink slowly while there was plenty.
        if (starved_ || leastLeft_ < kMargin) {
            target_ = std::min(target_ + 128, kMaxTarget);
        } else if (leastLeft_ > kMargin + 256) {
            target_ = std::max(target_ - 64, kMinTarget);
        }
        reads_ = 0;
        leastLeft_ = UINT64_MAX;
        starved_ = false;
    }
    const double offset =
        (static_cast<double>(target_) - static_cast<double>(left)) * kMicrosecondsPerSample;
    const double limit = static_cast<double>(kMaxCorrection.count());
    return std::chrono::microseconds{static_cast<int64_t>(std::clamp(offset, -limit, limit))};
}

}  // namespace duetline
