#pragma once
// Keeps the host's playout delay from only ever growing. Playout starts with nothing buffered
// and every underrun makes it later by the gap, and a sound server that takes more audio than
// usual for a moment, or a sender whose clock runs a little fast, leaves audio standing in the
// buffer for good. This watches how much audio waits behind each block handed to the device;
// once some has waited all through a window, that much (less a small reserve) can go without
// starving the device, and the caller cuts it out of the next frame.
// Audio thread only; nothing allocates.

#include <cstdint>
#include <limits>

namespace duetline {

class PlayoutDelay {
public:
    // 1 s of output: long enough to see the usual jitter, short enough that a backlog from one
    // hiccup is gone before the listener notices the lag.
    static constexpr uint64_t kWindowFrames = 48000;
    // Left standing: one device period at the usual 128 frames.
    static constexpr uint64_t kReserveFrames = 128;
    // Backlogs under 5 ms are not worth a cut.
    static constexpr uint64_t kLeastCutFrames = 240;

    // After each block handed to the device: its length and the audio waiting behind it
    // (decoded and not yet played, plus packets not yet decoded), in frames.
    void played(uint64_t blockFrames, uint64_t waitingFrames);

    // Nothing was due: the buffer ran dry, so nothing has been to spare.
    void underrun();

    // At the start of each frame: how many frames to cut now, 0 for none. Once a window is
    // complete it starts again.
    uint64_t cutDue();

private:
    void restart();

    uint64_t framesSeen = 0;
    uint64_t leastWaiting = std::numeric_limits<uint64_t>::max();
};

}  // namespace duetline
