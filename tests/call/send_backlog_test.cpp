#include "call/send_backlog.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace duetline {
namespace {

// Frames go while the peer is heard from (its acknowledgements come many times a second) and
// are dropped, counted, once it has been silent past the hold; they go again as soon as it is
// heard.
TEST(SendBacklog, DropsFramesOnlyWhileThePeerIsSilent) {
    struct Step {
        uint32_t silentMs;
        bool sent;
    };
    const Step steps[] = {{0, true},    {40, true},    {kSendHoldAfterMs, true},
                          {300, false}, {4000, false}, {0, true},
                          {120, true}};
    SendBacklog backlog;
    uint64_t dropped = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(backlog.admits(step.silentMs), step.sent) << step.silentMs << " ms silent";
        dropped += step.sent ? 0 : 1;
        EXPECT_EQ(backlog.dropped(), dropped);
    }
}

}  // namespace
}  // namespace duetline
