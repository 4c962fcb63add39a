/*
 * Works out when a frame may or must start: FramePacer keeps a running deadline and sleeps to it,
 * while FrameSchedule only returns a time and leaves the waiting to its caller.
 */
#include "platform/frame_pacer.h"

#include <thread>

namespace duetline {

FramePacer::FramePacer(Clock::duration period) : period_(period) {}

FramePacer::Clock::time_point FramePacer::nextDeadline(Clock::time_point now) const {
    if (!started_) {
        return now + period_;
    }
    const Clock::time_point next = deadline_ + period_;
    // With a 16 ms period and a deadline at 100, a call at 105 gives 116 and one at 130 gives 130.
    return next < now ? now : next;
}

void FramePacer::waitForNextFrame() {
    deadline_ = nextDeadline(Clock::now());
    started_ = true;
    std::this_thread::sleep_until(deadline_);
}

FrameSchedule::Clock::time_point FrameSchedule::next(Clock::time_point frameStart,
                                                     const FrameSeen& seen) {
    if (seen.input) {
        urgentFrames_ = kFramesAfterInput;
    }
    // The frame that saw the input spends the first of the three.
    if (urgentFrames_ > 0) {
        --urgentFrames_;
        return frameStart;
    }
    if (seen.held) {
        return frameStart;
    }
    switch (seen.pace) {
        case Pace::Meters:
            return frameStart + kMetersPeriod;
        case Pace::Watching:
            return frameStart + kWatchingPeriod;
        case Pace::Still:
            break;
    }
    return frameStart + kStillPeriod;
}

}  // namespace duetline
