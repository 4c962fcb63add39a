/*
 * Runs a CallController through starting, muting, replacing, ending and destroying a call, in the
 * same process and with no real peer answering. Each test clears the STUN list first, starts a
 * host or a joiner, then compares the controller's public fields and its session with what was
 * asked for. The status is also written while a call runs, as when a joiner's connect attempt
 * fails, so tests with a joiner either accept both outcomes or wait for the failure. Settings go
 * into the config before startCall, and session() is used only after hasSession() has been
 * asserted.
 */
#include "call/call_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "call/call_session.h"
#include "call/call_session_probe.h"

namespace duetline {
namespace {

// No ICE servers: the peer links these calls build never look outside the test's network.
void isolate(CallController& controller) {
    controller.config.stun.clear();
}

// One row per role: hosting and address are the arguments to startCall, role is what the
// controller and its session must then report. The address is also the expected peerLabel, for a
// host as well.
struct RoleCase {
    const char* name;
    bool hosting;
    const char* address;
    CallRole role;
};

// The joiner's port 1 on loopback is expected to have no listener, so its attempt fails locally
// without needing a second machine.
const RoleCase kRoles[] = {
    {"host", true, "0.0.0.0", CallRole::Host},
    {"joiner", false, "127.0.0.1:1", CallRole::Joiner},
};

TEST(CallController, StartsEachRoleSignalingAndEndsIt) {
    for (const RoleCase& c : kRoles) {
        CallController controller;
        isolate(controller);
        controller.startCall(c.hosting, c.address);
        // A joiner aimed at a closed port may already have failed to connect.
        const CallState state = controller.status.state.load();
        EXPECT_TRUE(state == CallState::Signaling ||
                    (c.role == CallRole::Joiner && state == CallState::CallLost))
            << c.name;
        EXPECT_EQ(controller.role, c.role) << c.name;
        EXPECT_TRUE(controller.inCall) << c.name;
        EXPECT_EQ(controller.peerLabel, c.address) << c.name;
        ASSERT_TRUE(controller.hasSession()) << c.name;
        EXPECT_EQ(controller.session()->role(), c.role) << c.name;

        controller.endCall();
        EXPECT_EQ(controller.status.state.load(), CallState::Ended) << c.name;
        EXPECT_FALSE(controller.hasSession()) << c.name;
        EXPECT_FALSE(controller.inCall) << c.name;
        EXPECT_TRUE(controller.peerAddress().empty()) << c.name;
    }
}

TEST(CallController, HostSessionTakesTheConfiguredPortAndSettings) {
    CallController controller;
    isolate(controller);
    controller.config.signaling_port = 9123;
    // Puts one server back after isolate() emptied the list, so the config comparison below covers
    // a non-empty list as well as the changed port.
    controller.config.stun = {"stun:10.77.0.1:3478"};
    controller.startCall(true, "0.0.0.0");
    ASSERT_TRUE(controller.hasSession());
    EXPECT_EQ(controller.session()->port(), 9123);
    EXPECT_TRUE(controller.session()->config() == controller.config);
    EXPECT_TRUE(controller.session()->hostAddress().empty());
    controller.endCall();

    controller.startCall(false, "10.77.0.1:9123");
    ASSERT_TRUE(controller.hasSession());
    // The config still holds 9123 here, yet a joiner's session reports port 0: the port to reach
    // is part of its host address string.
    EXPECT_EQ(controller.session()->port(), 0);
    EXPECT_EQ(controller.session()->hostAddress(), "10.77.0.1:9123");
    EXPECT_TRUE(CallSessionProbe::hasEncoder(*controller.session()));
    controller.endCall();
}

TEST(CallController, EveryStartResetsTheCallsDisplayState) {
    for (const RoleCase& c : kRoles) {
        CallController controller;
        isolate(controller);
        controller.status.errorText.store("stale error");
        controller.status.micLevel = 0.7f;
        controller.status.receivedLevel = 0.4f;
        controller.status.muted = true;
        // Called for its effect on the timer, not its result: a Connected state gives it a start
        // time, which the next startCall must clear.
        controller.timer.elapsed(CallState::Connected, std::chrono::steady_clock::now());

        controller.startCall(c.hosting, c.address);
        // (The joiner's own failure to reach a closed port may already be there.)
        EXPECT_NE(controller.status.errorText.load(), "stale error") << c.name;
        EXPECT_EQ(controller.status.micLevel.load(), 0.0f) << c.name;
        EXPECT_EQ(controller.status.receivedLevel.load(), 0.0f) << c.name;
        EXPECT_FALSE(controller.status.muted.load()) << c.name;
        EXPECT_FALSE(controller.timer.startedAt()) << c.name;
        controller.endCall();
    }
}

TEST(CallController, EndCallKeepsTheErrorTextAndResetsTheTimer) {
    CallController controller;
    isolate(controller);
    controller.startCall(false, "127.0.0.1:1");
    // Let the joiner's procedure fail on the closed port first.
    for (int i = 0; i < 1000 && controller.status.state.load() != CallState::CallLost; ++i) {
        // At most 1000 waits of 10 ms, about 10 s. If CallLost never comes, the loop just ends and
        // the assertion on the error text reports it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(controller.status.errorText.load(),
              "signaling connect failed: no host listening at 127.0.0.1:1");
    // A text of the test's own shows that endCall leaves the field alone. Storing it only after
    // the joiner has failed keeps that failure from overwriting it.
    controller.status.errorText.store("no offer from host");
    controller.timer.elapsed(CallState::Connected, std::chrono::steady_clock::now());
    controller.endCall();
    EXPECT_EQ(controller.status.errorText.load(), "no offer from host");
    EXPECT_FALSE(controller.timer.startedAt());
    // With no session, End call and Mute change nothing further.
    controller.endCall();
    controller.setMuted(true);
    EXPECT_FALSE(controller.status.muted.load());
    EXPECT_EQ(controller.status.state.load(), CallState::Ended);
}

TEST(CallController, MuteReachesTheStatusWhileInCall) {
    CallController controller;
    isolate(controller);
    controller.startCall(false, "127.0.0.1:1");
    // The joiner may already be at CallLost here. Muting must still work, since the session is
    // held until endCall.
    controller.setMuted(true);
    EXPECT_TRUE(controller.status.muted.load());
    controller.setMuted(false);
    EXPECT_FALSE(controller.status.muted.load());
    controller.endCall();
}

TEST(CallController, ReplacingAHeldSessionStopsItFirst) {
    CallController controller;
    isolate(controller);
    controller.startCall(false, "127.0.0.1:1");
    ASSERT_TRUE(controller.hasSession());
    EXPECT_EQ(controller.session()->role(), CallRole::Joiner);
    // No endCall in between: startCall itself has to stop the joiner it still holds.
    controller.startCall(true, "0.0.0.0");
    ASSERT_TRUE(controller.hasSession());
    EXPECT_EQ(controller.session()->role(), CallRole::Host);
    EXPECT_EQ(controller.role, CallRole::Host);
    // Stopped after the new call had started, the old one would have left "Ended".
    EXPECT_EQ(controller.status.state.load(), CallState::Signaling);
    controller.shutdown();
    EXPECT_FALSE(controller.hasSession());
    EXPECT_EQ(controller.status.state.load(), CallState::Ended);
}

TEST(CallController, DestroyingAControllerMidCallStopsTheCall) {
    for (const RoleCase& c : kRoles) {
        CallController controller;
        isolate(controller);
        controller.startCall(c.hosting, c.address);
        // Leaving scope must join the session's threads; a joinable std::thread would abort.
    }
}

}  // namespace
}  // namespace duetline
