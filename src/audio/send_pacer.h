#pragma once
// Says when the send loop should next look for a whole frame in the capture ring: just before
// the microphone is expected to have finished it, so each frame goes out within about a
// millisecond of being whole and no reserve of audio waits in the ring. The next frame needs
// what is missing of it at the device's rate, the device's own clock; it delivers in blocks
// (often a whole 20 ms at once), so a block may finish the frame a little later than that, never
// sooner. A frame found whole at once may have waited unseen, so the next look comes a step
// earlier, until the loop waits for a frame again.
// Send loop thread only; nothing allocates.

#include <chrono>
#include <cstddef>

namespace duetline {

class SendPacer {
public:
    using Clock = std::chrono::steady_clock;

    // The next look comes this long before the expected moment.
    static constexpr std::chrono::microseconds kLead{1000};
    // After a frame found whole at once, the next look comes this much sooner again.
    static constexpr std::chrono::microseconds kSearchStep{1000};

    // After a frame was read whole at `readAt`: whether the loop had looked before it was whole
    // and waited for it, and the interleaved samples left in the ring. Returns when to look for
    // the next frame (`readAt` itself when it is due already).
    Clock::time_point afterFrame(Clock::time_point readAt, bool waited, size_t left) const;
};

}  // namespace duetline
