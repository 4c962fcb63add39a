#pragma once
// Keeps the host's playout delay from only ever growing. Playout starts with nothing buffered
// and every underrun makes it later by the gap, so scheduling hiccups and a sender whose clock
// runs a little fast would pile up delay until packets expire. This watches how many frames
// wait behind each one played: once at least one has waited all through a window, a frame can
// go without starving the device, and the caller plays two frames in the time of one.
// Audio thread only; nothing allocates.

#include <cstdint>
#include <limits>

namespace duetline {

class PlayoutDelay {
public:
    // 1 s of 20 ms frames: long enough to see the usual jitter, short enough that a backlog
    // from one hiccup is gone before the listener notices the lag.
    static constexpr uint32_t kWindowFrames = 50;

    // After each frame taken from the buffer, with the count of frames waiting behind it. True
    // when one frame is to be dropped now; the window then starts again.
    bool frameTaken(uint32_t queued);

    // Nothing was due: the buffer ran dry, so no frame has been to spare.
    void underrun();

private:
    uint32_t framesSeen = 0;
    uint32_t leastQueued = std::numeric_limits<uint32_t>::max();
};

}  // namespace duetline
