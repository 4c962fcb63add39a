// Idle connections cannot lock joiners out of a host: a host process held to a small
// open-files limit takes more silent TCP connections than its descriptor table holds, and a
// real joiner still gets the offer; once that joiner's answer has put the host in a call, the
// next joiner is told the host is busy. Loopback only.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lockout_support.h"
#include "signaling/signal_message.h"
#include "signaling/signaling_limits.h"
#include "signaling_test_peers.h"

namespace duetline {
namespace {

using test::IdleCrowd;
using test::JoinTiming;
using test::LimitedHost;

TEST(SignalingLockoutTest, JoinerGetsThroughMoreIdleConnectionsThanTheHostCanHold) {
    const struct {
        int openFiles;
        size_t idle;
        const char* what;
    } cases[] = {
        {1024, 1100, "the common limit, more idle connections than it allows"},
        // Fewer descriptors than the pending cap: accept meets a full table again and again.
        {64, 300, "a table smaller than the pending cap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
        // The sanitized build pairs UBSan with ASan, and UBSan probes memory through a pipe
        // before its type checks: in a host whose table is full every check then fails.
        if (c.openFiles < static_cast<int>(kMaxPendingConnections)) {
            continue;
        }
#endif
        LimitedHost host(c.openFiles);
        ASSERT_NE(host.port(), 0);
        ASSERT_EQ(host.limit(), c.openFiles);
        IdleCrowd crowd(host.port(), c.idle);
        ASSERT_EQ(crowd.opened(), c.idle);

        // The join procedure's own time-outs; the goal (well under 1 s) is the benchmark's.
        const JoinTiming join = test::timeJoin(host.address());
        ASSERT_TRUE(join.client);
        EXPECT_EQ(join.offer, test::kToolOffer);
        std::printf(
            "[ figures  ] open-files limit %d, %zu idle connections: open %.1f ms, "
            "offer %.1f ms\n",
            c.openFiles, c.idle, join.openMs, join.offerMs);

        ASSERT_TRUE(join.client->sendAnswer("good"));
        ASSERT_TRUE(host.waitForLine("in call"));
        testing::RawPeer second;
        ASSERT_TRUE(second.open(host.port()));
        ASSERT_TRUE(second.send(makeSignalMessage("hello")));
        EXPECT_EQ(second.read(), std::nullopt);
        EXPECT_TRUE(second.ended());
        EXPECT_EQ(second.closeReason().code, testing::websocket::close_code::try_again_later);
        EXPECT_EQ(second.closeReason().reason, kHostBusyReason);
    }
}

}  // namespace
}  // namespace duetline
