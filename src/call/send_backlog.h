#pragma once
// Keeps what waits in the link's send queue to a fraction of a second while the network
// delivers nothing. The channel is reliable, so whatever it holds during an outage is
// delivered when the path returns, oldest first: a host without resume (any WebRTC peer that
// keeps the plain protocol) would get the whole outage as one burst of stale audio and throw it
// away as late. The peer acknowledges the audio many times a second, so a peer silent for
// longer than kSendHoldAfterMs means nothing is getting through: frames are dropped here
// instead, and what follows the path's return is fresh. The peer acknowledges only what it is
// sent, though: its silence counts only once a frame has gone since it was last heard, or a
// send loop held up for a while (a microphone slow to start, a busy machine) would never be
// heard from again. Used on the send thread; allocates nothing.

#include <cstdint>

namespace duetline {

inline constexpr uint32_t kSendHoldAfterMs = 250;

class SendBacklog {
public:
    // `peerSilentMs`: how long the link has received nothing, as the supervisor last read it
    // (every 100 ms); `nowMs`: the call's clock. True to send the frame.
    bool admits(uint32_t peerSilentMs, uint32_t nowMs);
    // Frames dropped so far.
    uint64_t dropped() const { return dropped_; }

private:
    uint64_t dropped_ = 0;
    bool sentAny_ = false;
    uint32_t lastSentMs_ = 0;
};

}  // namespace duetline
