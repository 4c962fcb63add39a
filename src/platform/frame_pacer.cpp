#include "platform/frame_pacer.h"

#include <thread>

namespace duetline {

FramePacer::FramePacer(Clock::duration period) : period_(period) {}

void FramePacer::waitForNextFrame() {
    const Clock::time_point now = Clock::now();
    if (!started_) {
        deadline_ = now + period_;
        started_ = true;
    } else {
        deadline_ += period_;
        if (deadline_ < now) {
            deadline_ = now;
        }
    }
    std::this_thread::sleep_until(deadline_);
}

}  // namespace duetline
