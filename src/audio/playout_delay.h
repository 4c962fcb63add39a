#pragma once
// The host's adaptive playout delay. Packets come late now and then, the device takes its blocks
// unevenly under load, and its clock is not the sender's: audio piles up or runs dry. This keeps
// a target reserve, the least audio that should be waiting behind any block handed to the
// device, learned from what the call sees: it rises at once when the device ran dry or came
// close, and falls slowly once the call has been steady. Against the target, the adapter cuts
// audio that stood all through a window and stretches frames when the reserve fell short.
// All counts are frames (samples per channel) at kSampleRateHz. Audio thread only; nothing
// allocates.

#include <cstdint>
#include <limits>

#include "audio/audio_format.h"

namespace duetline {

class PlayoutDelay {
public:
    // 1 s of output: long enough to see the usual jitter, short enough that a backlog from one
    // hiccup is gone before the listener notices the lag.
    static constexpr uint64_t kWindowFrames = kSampleRateHz;
    // The target's range: one device period at the usual 128 frames, up to 80 ms (the receive
    // queue holds six packets and drops audio 100 ms late, so more could never be used).
    static constexpr uint64_t kMinReserveFrames = 128;
    static constexpr uint64_t kInitialReserveFrames = 256;
    static constexpr uint64_t kMaxReserveFrames = 3840;
    // Backlogs under 5 ms over the target are not worth a cut; shortfalls under 1 ms are not
    // worth a stretch.
    static constexpr uint64_t kLeastCutFrames = 240;
    static constexpr uint64_t kLeastGrowthFrames = 48;
    // Rise after a window that came within one period of running dry, and after running dry on
    // top of what was missing. Fall once two windows in a row were steady, every window by a
    // third of the way to the floor but at least 2 ms: a delay raised by one bad moment is
    // mostly gone within 5 s, while one raised again and again stays up.
    static constexpr uint64_t kRiseFrames = 128;
    static constexpr uint64_t kFallFrames = 96;
    static constexpr uint64_t kFallDivisor = 3;
    static constexpr uint32_t kSteadyWindowsBeforeFalling = 2;
    // A target this high was raised by a bad stretch of network, not by the device or the
    // clocks: from there it falls after every steady window, by half the way, until it is back
    // under kSettledReserveFrames, so 80 ms are within 10 ms of the floor 3 s after the network
    // is good again. Targets never raised that high keep the slower rule.
    static constexpr uint64_t kHighReserveFrames = 1024;
    static constexpr uint64_t kSettledReserveFrames = 512;
    static constexpr uint64_t kHighFallDivisor = 2;
    // Running dry for longer than this is an outage, not jitter: nothing to learn from it.
    static constexpr uint64_t kOutageFrames = 4800;

    // After each block handed to the device: its length and the audio waiting behind it
    // (decoded and not yet played, plus packets not yet decoded).
    void played(uint64_t blockFrames, uint64_t waitingFrames);

    // Nothing was due: `frames` were concealed or left silent in its place.
    void starved(uint64_t frames);

    // A frame was due again: ends a starved run and learns from it.
    void fed();

    // At the start of each frame, after fed(): frames to cut now (0 for none) ...
    // (what the frame could not lose is handed back with deferCut and is due at the next one)
    uint64_t cutDue();
    // ... or, when nothing is cut, frames to add by stretching this frame, at most `most`.
    uint64_t growthDue(uint64_t most);
    // Growth that growthDue() gave and the frame could not take: due again at the next frame.
    void deferGrowth(uint64_t frames) { growthPending_ += frames; }
    void deferCut(uint64_t frames) { cutPending_ += frames; }

    uint64_t targetFrames() const { return target_; }

private:
    void closeWindow();
    void noteTarget();
    void restart();

    uint64_t target_ = kInitialReserveFrames;
    uint64_t framesSeen_ = 0;
    uint64_t leastWaiting_ = std::numeric_limits<uint64_t>::max();
    uint64_t starvedRun_ = 0;
    bool starvedInWindow_ = false;
    uint32_t steadyWindows_ = 0;
    // Above kHighReserveFrames since it was last at or under kSettledReserveFrames.
    bool raisedByNetwork_ = false;
    uint64_t cutPending_ = 0;
    uint64_t growthPending_ = 0;
};

}  // namespace duetline
