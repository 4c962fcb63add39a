#pragma once
// When the window draws its next frame: a cap that holds a loop to at most a fixed frame rate
// on displays whose buffer swap does not wait for a vertical blank, and a schedule that draws
// only as often as something on screen can change.

#include <chrono>

namespace duetline {

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit FramePacer(Clock::duration period);

    // The earliest start of the next frame: one period after the last frame's deadline, or
    // `now` when that has passed. `now + period` before the first frame.
    Clock::time_point nextDeadline(Clock::time_point now) const;

    // Returns at the next frame's deadline. A frame that ran late starts the count afresh
    // instead of being followed by a burst of unpaced frames.
    void waitForNextFrame();

private:
    Clock::duration period_;
    Clock::time_point deadline_{};
    bool started_ = false;
};

// The latest start of the next frame, from what the last one saw. Dear ImGui takes a frame to
// see an input event and another to act on it (a click is a press frame and a release frame),
// so every input event is followed by a few frames as fast as the cap allows.
class FrameSchedule {
public:
    using Clock = FramePacer::Clock;

    // How closely the content has to be followed when no event comes.
    enum class Pace {
        Still,     // nothing moves: a change no event announces still shows within a quarter second
        Meters,    // level meters and elapsed time: 15 frames a second still read as moving
        Watching,  // a call being set up, failing or ended: state changes show within 33 ms
    };
    static constexpr Clock::duration kStillPeriod = std::chrono::milliseconds(250);
    static constexpr Clock::duration kMetersPeriod = std::chrono::milliseconds(66);
    static constexpr Clock::duration kWatchingPeriod = std::chrono::milliseconds(33);
    static constexpr int kFramesAfterInput = 3;

    struct FrameSeen {
        bool input = false;  // events were taken before the frame
        bool held = false;   // a key or mouse button is down (the library repeats keys itself)
        Pace pace = Pace::Still;
    };

    // `frameStart`: when the frame that saw `seen` began. A result at or before it means "as
    // soon as the cap allows".
    Clock::time_point next(Clock::time_point frameStart, const FrameSeen& seen);

private:
    int urgentFrames_ = 0;
};

}  // namespace duetline
