#pragma once
// Holds a loop to a fixed frame rate by sleeping until each frame's deadline, for displays
// whose buffer swap does not wait for a vertical blank.

#include <chrono>

namespace duetline {

class FramePacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit FramePacer(Clock::duration period);

    // Returns at the next frame's deadline. A frame that ran late starts the count afresh
    // instead of being followed by a burst of unpaced frames.
    void waitForNextFrame();

private:
    Clock::duration period_;
    Clock::time_point deadline_{};
    bool started_ = false;
};

}  // namespace duetline
