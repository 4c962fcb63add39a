#include "call/send_backlog.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace duetline {
namespace {

// Frames go while the peer is heard from (its acknowledgements come many times a second) and
// are dropped, counted, once it has been silent past the hold; they go again as soon as it is
// heard. Its silence counts only after a frame has gone since it was last heard: it
// acknowledges only what it gets, so a sender that paused for longer than the hold would
// otherwise never be heard from again.
TEST(SendBacklog, DropsFramesOnlyWhileThePeerIsSilentAfterASend) {
    struct Step {
        uint32_t atMs;
        uint32_t silentMs;
        bool sent;
    };
    const Step steps[] = {
        {0, 0, true},
        {20, 40, true},
        {40, kSendHoldAfterMs, true},
        {60, 300, false},
        {280, 4000, false},
        {300, 4000, false},
        {330, 0, true},
        {350, 120, true},
        // Paused: the peer acknowledged the last frame (at 360) and has had nothing since. The
        // first frame after the pause goes; the next waits for it to be acknowledged.
        {1000, 640, true},
        {1020, 660, false},
        {1040, 10, true},
    };
    SendBacklog backlog;
    uint64_t dropped = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(backlog.admits(step.silentMs, step.atMs), step.sent)
            << "at " << step.atMs << " ms, " << step.silentMs << " ms silent";
        dropped += step.sent ? 0 : 1;
        EXPECT_EQ(backlog.dropped(), dropped);
    }
}

}  // namespace
}  // namespace duetline
