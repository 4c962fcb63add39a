// What a call that never connected tells its user, from this side's own description and
// settings.

#include "call/connect_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace duetline {
namespace {

// Without STUN the list still holds one entry, an empty string, so the code under test must not
// count entries to decide whether STUN is in use. The TURN address is filled in either way,
// leaving the enabled flag as the only difference.
AppConfig settings(bool stun, bool turn) {
    AppConfig config;
    config.stun =
        stun ? std::vector<std::string>{"stun:stun.lab.test:3478"} : std::vector<std::string>{""};
    config.turn.enabled = turn;
    config.turn.urls = "turn:turn.lab.test:3478";
    return config;
}

TEST(ConnectFailureTest, NamesWhatDidNotAnswerElseThatThereIsNoPath) {
    const std::string host = "a=candidate:1 1 UDP 2015363327 192.168.10.2 40000 typ host\r\n";
    const std::string srflx = "a=candidate:2 1 UDP 1677721855 203.0.113.7 40000 typ srflx\r\n";
    const std::string relay = "a=candidate:3 1 UDP 16777215 203.0.113.1 50000 typ relay\r\n";
    struct Case {
        bool stun;
        bool turn;
        std::string gathered;
        const char* reason;
    };
    // A server counts as having answered when its candidate type was gathered: srflx for STUN,
    // relay for TURN. With TURN enabled, a missing relay is blamed even if srflx is there, and a
    // relay without srflx gives the plain no-path reason, not a STUN failure.
    const Case cases[] = {
        {false, false, host, "no path between the two networks (a TURN relay is needed)"},
        {true, false, host + srflx, "no path between the two networks (a TURN relay is needed)"},
        {true, false, host, "the STUN server did not answer"},
        {true, true, host + srflx, "the TURN relay did not answer"},
        {false, true, host, "the TURN relay did not answer"},
        {true, true, host + srflx + relay, "no path between the two networks"},
        {true, true, host + relay, "no path between the two networks"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unreachableReason("v=0\r\n" + c.gathered, settings(c.stun, c.turn)), c.reason)
            << "stun " << c.stun << ", turn " << c.turn << ", gathered:\n"
            << c.gathered;
    }
}

}  // namespace
}  // namespace duetline
