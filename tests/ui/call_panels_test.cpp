/*
 * Checks the idle and in-call panels by drawing them without a screen and searching the text each
 * frame returns. Many tests put a state or level straight into `controller.status` and draw;
 * others click a button, so that the controller starts or ends a real session on loopback. Such a
 * session changes the status while the test runs, so a test that depends on its outcome waits for
 * it before drawing or clicking on. The elapsed time needs no waiting, because the in-call panel
 * is handed its time as an argument.
 */
#include "ui/call_panels.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "call/call_controller.h"
#include "signaling/stand_in_hosts.h"
#include "ui/headless_ui.h"
#include "ui/isolated_process.h"
#include "ui/panel_fixture.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;
using test::HeadlessUi;

// Writes the field's buffer directly, without keystrokes. Clearing it first leaves nothing of a
// longer earlier address, and copying at most size - 1 characters keeps the last byte zero, so the
// text always ends; anything longer is cut without notice.
void setAddress(CallController& controller, const char* text) {
    controller.addressInput.fill('\0');
    std::strncpy(controller.addressInput.data(), text, controller.addressInput.size() - 1);
}

// Puts an address on this machine into the field before each test, with a port where nothing
// listens, so a join can be started at once and ends as lost without reaching a real host.
class CallPanelsTest : public test::PanelFixture {
protected:
    CallPanelsTest() {
        joinAddress = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
        setAddress(controller, joinAddress.c_str());
    }

    // Kept without surrounding spaces, so tests can compare it with the peer label and find it in
    // the error text.
    std::string joinAddress;
};

// Part seconds are dropped, not rounded: one nanosecond short of a minute still reads 00:59.
// Minutes run on past 59 with no hours field, so 6005 s gives 100:05, and a negative time reads as
// zero.
TEST(ElapsedTextTest, FormatsWholeMinutesAndSecondsWithoutWrapping) {
    struct Case {
        int64_t ns;
        const char* text;
    };
    const Case cases[] = {
        {0, "Elapsed: 00:00"},
        {999'999'999, "Elapsed: 00:00"},
        {59'999'999'999, "Elapsed: 00:59"},
        {61'000'000'000, "Elapsed: 01:01"},
        {(100 * 60 + 5) * 1'000'000'000LL, "Elapsed: 100:05"},
        {-5'000'000'000, "Elapsed: 00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(elapsedText(c.ns), c.text) << c.ns;
    }
}

TEST(MeterFractionTest, CapsAtFullScale) {
    struct Case {
        float level;
        float fraction;
    };
    // Infinity fills the meter like any level above 1. NaN needs a rule of its own, since it
    // compares false with everything and a plain clamp would let it through; it gives an empty
    // meter.
    const Case cases[] = {{0.0f, 0.0f},
                          {0.5f, 0.5f},
                          {1.0f, 1.0f},
                          {1.7f, 1.0f},
                          {std::numeric_limits<float>::infinity(), 1.0f},
                          {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (const Case& c : cases) {
        EXPECT_EQ(meterFraction(c.level), c.fraction) << c.level;
    }
}

TEST_F(CallPanelsTest, IdlePanelShowsItsWidgetsInOrderAndTheErrorLine) {
    // The text holds the widgets in the order they are drawn, so comparing positions checks the
    // layout from top to bottom.
    std::string text = frame();
    const auto duetline = text.find("Duetline");
    const auto host = text.find("Host call");
    const auto join = text.find("Join a call:");
    ASSERT_NE(duetline, std::string::npos) << text;
    ASSERT_NE(host, std::string::npos) << text;
    ASSERT_NE(join, std::string::npos) << text;
    EXPECT_LT(duetline, host);
    EXPECT_LT(host, join);
    EXPECT_NE(text.find(joinAddress, join), std::string::npos) << text;
    // The search starts one character past the label, so the "Join" of "Join a call:" cannot stand
    // in for the button.
    EXPECT_NE(text.find("Join", join + 1), std::string::npos) << text;

    controller.status.errorText.store("opus encoder initialization failed");
    text = frame();
    EXPECT_NE(text.find("opus encoder initialization failed"), std::string::npos) << text;
}

TEST_F(CallPanelsTest, StateTextForEveryValue) {
    struct Case {
        int32_t value;
        const char* text;
    };
    // The numbers are written out so that reordering the enum would fail here. 9 and -1 belong to
    // no state and must still give a text.
    const Case cases[] = {{0, "Idle"},      {1, "Signaling..."}, {2, "Connecting..."},
                          {3, "Connected"}, {4, "Call lost"},    {5, "Ended"},
                          {9, "Unknown"},   {-1, "Unknown"}};
    for (const Case& c : cases) {
        showInCall(CallRole::Host, static_cast<CallState>(c.value));
        const std::string text = frame();
        EXPECT_NE(text.find(std::string("Duetline | ") + c.text), std::string::npos)
            << c.value << ": " << text;
    }
}

TEST_F(CallPanelsTest, ElapsedLineStartsAtTheFirstConnectedFrameAndStopsWhenLost) {
    showInCall(CallRole::Host, CallState::Connecting);
    const auto t0 = std::chrono::steady_clock::now();
    // Draws a frame as if it were `now`, which lets the test cover five hours of call without
    // waiting.
    const auto draw = [&](std::chrono::steady_clock::time_point now) {
        return ui.frame([&] { drawInCallPanel(controller, now); });
    };
    EXPECT_NE(draw(t0).find("Elapsed: --:--"), std::string::npos);
    EXPECT_FALSE(controller.timer.startedAt());

    controller.status.state.store(CallState::Connected);
    EXPECT_NE(draw(t0).find("Elapsed: 00:00"), std::string::npos);
    // The timer takes the time handed to the first Connected frame, not the moment the state was
    // stored.
    EXPECT_EQ(controller.timer.startedAt(), t0);
    EXPECT_NE(draw(t0 + 61s).find("Elapsed: 01:01"), std::string::npos);

    // A later Connected frame does not restart the count, nor does a further answer
    // (Connecting while the audio goes on) stop it.
    controller.status.state.store(CallState::Connecting);
    EXPECT_NE(draw(t0 + 100min + 5s).find("Elapsed: 100:05"), std::string::npos);
    controller.status.state.store(CallState::Connected);
    EXPECT_NE(draw(t0 + 100min + 6s).find("Elapsed: 100:06"), std::string::npos);
    EXPECT_EQ(controller.timer.startedAt(), t0);

    // A lost call is over: the time stays at what it reached in the first lost frame.
    controller.status.state.store(CallState::CallLost);
    EXPECT_NE(draw(t0 + 100min + 7s).find("Elapsed: 100:07"), std::string::npos);
    EXPECT_NE(draw(t0 + 100min + 30s).find("Elapsed: 100:07"), std::string::npos);
    EXPECT_NE(draw(t0 + 300min).find("Elapsed: 100:07"), std::string::npos);
    // Only a new call starts the count again.
    controller.endCall();
    showInCall(CallRole::Host, CallState::Connected);
    // This frame's time is five hours after `t0` yet reads 00:00, which shows that the new call
    // counts from its own first Connected frame.
    EXPECT_NE(draw(t0 + 300min).find("Elapsed: 00:00"), std::string::npos);
}

TEST_F(CallPanelsTest, MetersAreClampedAndEachRoleHasItsOwnLines) {
    struct Case {
        CallRole role;
        float level;
        const char* percent;
    };
    const Case cases[] = {{CallRole::Host, 0.5f, "50%"},
                          {CallRole::Host, 1.7f, "100%"},
                          {CallRole::Joiner, 0.5f, "50%"},
                          {CallRole::Joiner, 1.7f, "100%"}};
    controller.peerLabel = "0.0.0.0";
    for (const Case& c : cases) {
        showInCall(c.role, CallState::Connected);
        // The level that belongs to the other role is set to 0, so the percentage found can only
        // come from the meter this role should show.
        controller.status.receivedLevel.store(c.role == CallRole::Host ? c.level : 0.0f);
        controller.status.micLevel.store(c.role == CallRole::Joiner ? c.level : 0.0f);
        const std::string text = frame();
        EXPECT_NE(text.find(c.percent), std::string::npos) << text;
        EXPECT_NE(text.find("End call"), std::string::npos) << text;
        // The lines differ by what each side does: the host receives sound and names its peer, the
        // joiner sends and can mute. The absent lines are checked too, so a panel drawing both
        // sets would fail.
        if (c.role == CallRole::Host) {
            EXPECT_NE(text.find("Received level"), std::string::npos) << text;
            EXPECT_NE(text.find("Peer: 0.0.0.0"), std::string::npos) << text;
            EXPECT_EQ(text.find("Mute"), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("Mic level"), std::string::npos) << text;
            EXPECT_NE(text.find("Mute"), std::string::npos) << text;
            EXPECT_EQ(text.find("Peer:"), std::string::npos) << text;
        }
    }
}

TEST_F(CallPanelsTest, HostCallStartsAHostCallOnAllInterfacesAndEndCallEndsIt) {
    click("Host call");
    EXPECT_TRUE(controller.inCall);
    EXPECT_EQ(controller.role, CallRole::Host);
    // A host has no address to name, so the label is the IPv4 wildcard, meaning all interfaces.
    EXPECT_EQ(controller.peerLabel, "0.0.0.0");
    EXPECT_TRUE(controller.hasSession());
    std::string text = frame();
    EXPECT_NE(text.find("Peer: 0.0.0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Elapsed: --:--"), std::string::npos) << text;

    click("End call");
    EXPECT_FALSE(controller.inCall);
    EXPECT_TRUE(!controller.hasSession());
    // The state is Ended and not Idle after a call, and the idle panel must come back all the
    // same.
    EXPECT_EQ(controller.status.state.load(), CallState::Ended);
    text = frame();
    EXPECT_NE(text.find("Host call"), std::string::npos) << text;
}

TEST_F(CallPanelsTest, JoinPassesTheFieldTextAndTheControllerIgnoresTheSpaceAround) {
    const std::string padded = " " + joinAddress + " ";
    setAddress(controller, padded.c_str());
    click("Join");
    EXPECT_EQ(controller.role, CallRole::Joiner);
    // The label keeps the spaces as typed, while the error text below names the address without
    // them: the trimming happens on the way to the connection and does not alter the label.
    EXPECT_EQ(controller.peerLabel, padded);
    ASSERT_TRUE(controller.inCall);
    // The address cannot be reached: wait until the failure is shown, so the panel does not
    // change (and move "End call") between finding the button and clicking.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controller.status.state.load() != CallState::CallLost &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(controller.status.errorText.load(),
              "signaling connect failed: no host listening at " + joinAddress);
    frame();
    click("End call");
    ASSERT_FALSE(controller.inCall);
}

TEST_F(CallPanelsTest, TypedAddressReachesJoin) {
    setAddress(controller, "");
    click("##address");
    // The characters are queued before the panel is drawn in the same frame, because the field
    // takes them in while it is being drawn. The click before this gave it the focus.
    ui.frame([this] {
        ImGui::GetIO().AddInputCharactersUTF8(joinAddress.c_str());
        drawPanel();
    });
    frame();
    click("Join");
    EXPECT_EQ(controller.peerLabel, joinAddress);
    EXPECT_EQ(std::string(controller.addressInput.data()), joinAddress);
}

// The in-call panel is shown here with no call behind it. The box follows `status.muted`, so with
// no session to take the click it must stay unticked.
TEST_F(CallPanelsTest, MuteWithoutASessionChangesNothing) {
    showInCall(CallRole::Joiner, CallState::Connected);
    click("Mute");
    EXPECT_FALSE(controller.status.muted.load());
    EXPECT_NE(frame().find("[ ] Mute"), std::string::npos);
}

TEST_F(CallPanelsTest, MuteWithASessionReachesTheCall) {
    // A host that never answers keeps the call in its set-up, where the microphone is live.
    test::StandInHost silent(test::StandInHost::Behaviour::NeverAccept);
    setAddress(controller, silent.address().c_str());
    click("Join");
    EXPECT_EQ(controller.peerLabel, silent.address());
    ASSERT_TRUE(controller.inCall) << controller.status.errorText.load();
    click("Mute");
    EXPECT_TRUE(controller.status.muted.load());
    EXPECT_NE(frame().find("[x] Mute"), std::string::npos);
    click("Mute");
    EXPECT_FALSE(controller.status.muted.load());
    // Still Signaling, so both clicks came during set-up and neither one disturbed the join.
    EXPECT_EQ(controller.status.state.load(), CallState::Signaling);
    // Ended by hand while `silent` still exists: the local host is destroyed when the test body
    // returns, before the fixture and its controller.
    controller.endCall();
}

}  // namespace
}  // namespace duetline
