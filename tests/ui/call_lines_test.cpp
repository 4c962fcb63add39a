// The in-call panel's lines beyond the state and the meters: where joiners can reach the
// host, an interrupted connection, and a lost call that stops counting and sending.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "call/call_controller.h"
#include "ui/call_panels.h"
#include "ui/headless_ui.h"
#include "ui/isolated_process.h"
#include "ui/panel_fixture.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;
using test::HeadlessUi;
using Clock = std::chrono::steady_clock;

// Polls `condition` every 10 ms on the test's own thread until it holds or `limit` has passed. It
// reports a timeout by returning false and fails nothing itself, so callers wrap it in ASSERT_TRUE
// before relying on the awaited state.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The condition is tried before the clock: one that already holds costs no sleep, and one that
    // came true during the last sleep still counts even if the deadline has passed meanwhile.
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own. Tests of plain text
// functions use TEST instead, since they need no panel.
class CallLinesTest : public test::PanelFixture {};

// Milliseconds round to the nearest second with halves going up, then are raised to at least 1:
// 1499 gives 1 and 1500 gives 2, while 1 would round to 0 and is shown as 1. Zero is left out of
// the table because the panel draws no such line for it.
TEST(InterruptedTextTest, RoundsToWholeSecondsAndNeverShowsZero) {
    struct Case {
        uint32_t ms;
        const char* text;
    };
    const Case cases[] = {
        {1, "Connection interrupted - waiting (1 s)"},
        {1000, "Connection interrupted - waiting (1 s)"},
        {1499, "Connection interrupted - waiting (1 s)"},
        {1500, "Connection interrupted - waiting (2 s)"},
        {2499, "Connection interrupted - waiting (2 s)"},
        {3000, "Connection interrupted - waiting (3 s)"},
        {6600, "Connection interrupted - waiting (7 s)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(interruptedText(c.ms), c.text) << c.ms;
    }
}

// A failure text is broken between words only, never inside the address it names.
TEST(WrapAtSpaces, BreaksBetweenWordsOnly) {
    // Every character counts as 8 units wide, so a width in the table is a number of characters
    // times 8 and no font or frame is needed.
    const auto measure = [](const std::string& text) {
        return 8.0f * static_cast<float>(text.size());
    };
    struct Case {
        std::string text;
        float width;
        std::vector<std::string> lines;
    };
    // In the first case 48 characters fit: the words up to "at" take 46, and the address would
    // bring the line to 62, so it moves down whole. In the third only 10 fit, yet the 46-character
    // address stays in one piece on a line of its own, and the double space before it leaves
    // neither a blank line nor a leading space. Empty text gives no lines at all, not one empty
    // line.
    const std::vector<Case> cases{
        {"signaling connect failed: no host listening at 127.0.0.1:57065",
         8.0f * 48,
         {"signaling connect failed: no host listening at", "127.0.0.1:57065"}},
        {"one line", 800.0f, {"one line"}},
        {"a  [fd00:1234:5678:9abc:def0:1234:5678:9abc]:8080 b",
         80.0f,
         {"a", "[fd00:1234:5678:9abc:def0:1234:5678:9abc]:8080", "b"}},
        {"", 80.0f, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wrapAtSpaces(c.text, c.width, measure), c.lines) << c.text;
    }
}

// Twelve addresses a row each, in the order given, never split (a wrap inside one would break
// it at a dot): beside the label while the label and the widest address fit the panel, under a
// label of its own when they do not.
TEST(JoinAddressRows, OneAddressARowBesideOrUnderTheLabel) {
    // IPv4 and IPv6 addresses alternate, so an implementation that sorted or grouped them would
    // fail the comparison with the given order.
    std::vector<std::string> addresses;
    for (int i = 0; i < 6; ++i) {
        addresses.push_back("192.168.17" + std::to_string(i) + ".200:8080");
        addresses.push_back("[fd00:1234:5678:9abc::" + std::to_string(i) + "]:8080");
    }
    const auto measure = [](const std::string& text) {
        return 8.0f * static_cast<float>(text.size());
    };
    const float label = measure("Joiners can use: ");
    // The IPv6 entries are the longest: 29 characters, or 232 units, against 20 characters for the
    // IPv4 ones. With the label's 17 characters (136 units) the side-by-side layout needs 368.
    const float widest = measure(addresses[1]);
    struct Case {
        float width;
        bool besideTheLabel;
    };
    // The second case is exactly those 368 units and must still count as fitting; 300 is too
    // narrow for both together, though wide enough for an address alone.
    for (const Case c : {Case{528.0f, true}, Case{label + widest, true}, Case{300.0f, false}}) {
        SCOPED_TRACE(c.width);
        const JoinAddressRows rows = joinAddressRows(addresses, 8080, c.width, measure);
        std::vector<std::string> expected;
        if (c.besideTheLabel) {
            // The label is part of the first row's text, so `indent` is meant for the rows after
            // it, which line up under the first address.
            expected.push_back("Joiners can use: " + addresses[0]);
            expected.insert(expected.end(), addresses.begin() + 1, addresses.end());
            EXPECT_EQ(rows.indent, label);
        } else {
            // Here the label loses its trailing space and takes a row to itself, so all the
            // addresses follow at indent 0.
            expected.push_back("Joiners can use:");
            expected.insert(expected.end(), addresses.begin(), addresses.end());
            EXPECT_EQ(rows.indent, 0.0f);
        }
        EXPECT_EQ(rows.rows, expected);
        // Row 0 is left out because it is either the label or already contains it, and adding the
        // indent would count the label twice. The limit allows for an address wider than the
        // panel, which may stick out since it is never split.
        for (size_t i = 1; i < rows.rows.size(); ++i) {
            EXPECT_LE(rows.indent + measure(rows.rows[i]), std::max(c.width, widest));
        }
    }
    // With no address to list, the row falls back to a sentence, and there the port argument shows
    // up; listed addresses already carry their own port.
    EXPECT_EQ(joinAddressRows({}, 8080, 528.0f, measure).rows,
              std::vector<std::string>{"Joiners can use: this computer's address, port 8080"});
}

// The first two cases show the line for either role; the others take away one condition at a time,
// first the interruption itself (0 ms) and then the Connected state. A leftover interruption time
// must not show while connecting or after the call is lost.
TEST_F(CallLinesTest, InterruptedLineOnlyWhileConnected) {
    struct Case {
        CallRole role;
        CallState state;
        uint32_t ms;
        bool shown;
    };
    const Case cases[] = {
        {CallRole::Host, CallState::Connected, 3200, true},
        {CallRole::Joiner, CallState::Connected, 3200, true},
        {CallRole::Host, CallState::Connected, 0, false},
        {CallRole::Host, CallState::Connecting, 3200, false},
        {CallRole::Joiner, CallState::CallLost, 3200, false},
    };
    for (const Case& c : cases) {
        showInCall(c.role, c.state);
        controller.status.interruptedMs.store(c.ms);
        const std::string text = frame();
        // 3200 ms rounds to 3 s, so this one text serves every case with a nonzero time.
        const bool shown = text.find("Connection interrupted - waiting (3 s)") != std::string::npos;
        EXPECT_EQ(shown, c.shown) << text;
        // The design's state text stays as it was.
        EXPECT_NE(text.find(std::string("Duetline | ") + callStateText(c.state)), std::string::npos)
            << text;
    }
}

// Follows the host's line through its stages: a notice until `listening` is set, then the
// addresses, then nothing once the state leaves Signaling. The state stays Signaling through the
// first two, so `listening` alone makes the difference between them.
TEST_F(CallLinesTest, HostSaysWhenAndWhereJoinersCanReachIt) {
    controller.peerLabel = "0.0.0.0";
    showInCall(CallRole::Host, CallState::Signaling);
    std::string text = frame();
    EXPECT_NE(text.find("Getting ready for joiners..."), std::string::npos) << text;
    EXPECT_EQ(text.find("Joiners can use"), std::string::npos) << text;

    controller.status.listening.store(true);
    text = frame();
    EXPECT_EQ(text.find("Getting ready"), std::string::npos) << text;
    const std::string port = std::to_string(controller.config.signaling_port);
    if (test::kIsolatedProcess) {
        // The test's own namespace has loopback and 10.77.0.1 (with a link-local IPv6).
        const size_t at = text.find("Joiners can use: 10.77.0.1:" + port);
        // This has to stop the test: with `at` at npos, the comma search below would find nothing
        // and pass without having checked anything.
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(',', at), std::string::npos) << "one address only: " << text;
    } else {
        // Outside the namespace the addresses are whatever the machine has, so only the label can
        // be expected.
        EXPECT_NE(text.find("Joiners can use: "), std::string::npos) << text;
    }
    EXPECT_NE(text.find("Peer: 0.0.0.0"), std::string::npos) << text;

    // Once a joiner has come, the line has done its work.
    for (CallState state : {CallState::Connecting, CallState::Connected, CallState::CallLost}) {
        showInCall(CallRole::Host, state);
        text = frame();
        EXPECT_EQ(text.find("Joiners can use"), std::string::npos) << text;
        EXPECT_EQ(text.find("Getting ready"), std::string::npos) << text;
    }
}

// The host that asks for a call code shows it where it says where joiners can reach it;
// once connected, both sides show the check words, and only then.
TEST_F(CallLinesTest, TheCallCodeWhileWaitingAndTheCheckWordsOnceConnected) {
    showInCall(CallRole::Host, CallState::Signaling);
    controller.status.listening.store(true);
    EXPECT_EQ(frame().find("Call code"), std::string::npos);
    controller.status.callCode.store("042917");
    std::string text = frame();
    // A missing "Joiners can use" also fails the order check below, because npos is larger than
    // any position the code could have.
    const size_t joiners = text.find("Joiners can use");
    // The code is stored as six digits without a space and drawn as two groups of three.
    const size_t code = text.find("Call code: 042 917");
    ASSERT_NE(code, std::string::npos) << text;
    EXPECT_LT(joiners, code) << text;

    // Stored once, before the loop, so whether the words appear depends on the state and not on
    // when they arrived. The table covers both roles, since the two people compare the same words.
    controller.status.checkWords.store("bronze puffin holiday");
    for (CallRole role : {CallRole::Host, CallRole::Joiner}) {
        for (CallState state : {CallState::Connecting, CallState::Connected, CallState::CallLost}) {
            showInCall(role, state);
            text = frame();
            const bool shown = text.find("Check words: bronze puffin holiday") != std::string::npos;
            EXPECT_EQ(shown, state == CallState::Connected) << text;
            EXPECT_EQ(text.find("Call code"), std::string::npos) << text;
        }
    }
}

// Unlike the tests that set the status by hand, this one starts a session through the button and
// waits for the session itself to report that it listens.
TEST_F(CallLinesTest, ARealHostListsItsAddressesOnceItListens) {
    click("Host call");
    ASSERT_TRUE(controller.inCall);
    // Drawing earlier could catch the panel before the addresses are listed. On a timeout the
    // message prints the call's error text, which tells a failed start from a slow one.
    ASSERT_TRUE(waitFor([&] { return controller.status.listening.load(); }, 10s))
        << controller.status.errorText.load();
    const std::string text = frame();
    const std::string port = std::to_string(controller.config.signaling_port);
    // No joiner comes in this test, so listening alone must leave the state at Signaling.
    EXPECT_NE(text.find("Duetline | Signaling..."), std::string::npos) << text;
    if (test::kIsolatedProcess) {
        EXPECT_NE(text.find("Joiners can use: 10.77.0.1:" + port), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("Joiners can use: "), std::string::npos) << text;
    }
    click("End call");
    EXPECT_FALSE(controller.inCall);
}

TEST_F(CallLinesTest, AJoinerWhoseCallIsLostStopsShowingALiveMicrophone) {
    showInCall(CallRole::Joiner, CallState::Connected);
    controller.status.micLevel.store(0.8f);
    std::string text = frame();
    EXPECT_NE(text.find("80%"), std::string::npos) << text;
    EXPECT_EQ(text.find("not sending"), std::string::npos) << text;

    // Only the state changes; `micLevel` still holds 0.8. The 80% must therefore disappear because
    // the panel stops showing the stored level, not because somebody reset it.
    controller.status.state.store(CallState::CallLost);
    text = frame();
    EXPECT_EQ(text.find("80%"), std::string::npos) << text;
    EXPECT_NE(text.find("Mic level"), std::string::npos) << text;
    EXPECT_NE(text.find("not sending"), std::string::npos) << text;
    // The Mute label stays in place after the loss, next to a meter that no longer shows a level.
    EXPECT_NE(text.find("Mute"), std::string::npos) << text;
}

TEST_F(CallLinesTest, AHostWhoseCallIsLostStopsShowingAReceivedLevel) {
    showInCall(CallRole::Host, CallState::Connected);
    controller.status.receivedLevel.store(0.36f);
    std::string text = frame();
    EXPECT_NE(text.find("36%"), std::string::npos) << text;

    // `receivedLevel` keeps its 0.36 in both states, so each of them has to hide the stored figure
    // on its own account.
    for (CallState after : {CallState::CallLost, CallState::Ended}) {
        controller.status.state.store(after);
        text = frame();
        EXPECT_EQ(text.find("36%"), std::string::npos) << text;
        EXPECT_NE(text.find("Received level"), std::string::npos) << text;
        EXPECT_NE(text.find("nothing received"), std::string::npos) << text;
    }
}

// The quality line, shown once two samples are a second apart, stays after "Call lost" as
// what it last knew, marked so.
TEST_F(CallLinesTest, AfterCallLostTheQualityLineIsTheLastReading) {
    showInCall(CallRole::Host, CallState::Connected);
    controller.status.playout.delayMs.store(24.0f);
    const auto start = std::chrono::steady_clock::now();
    // The panel takes the time as an argument, so the test moves the clock by passing later times
    // and never sleeps.
    const auto at = [&](std::chrono::milliseconds later) {
        return ui.frame([&] { drawInCallPanel(controller, start + later); });
    };
    // This frame's text is not needed; it only gives the quality line its first sample. The next
    // one comes 2000 ms later, past the second that must lie between two samples.
    at(std::chrono::milliseconds(0));
    std::string text = at(std::chrono::milliseconds(2000));
    ASSERT_NE(text.find("Delay 24 ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("Last reading"), std::string::npos) << text;

    controller.status.state.store(CallState::CallLost);
    text = at(std::chrono::milliseconds(3000));
    EXPECT_NE(text.find("Last reading: Delay 24 ms"), std::string::npos) << text;
}

// The quality line and the check words wrap at spaces only, like the failure text: the
// library's own wrapping breaks after a dot, splitting a figure ("0." / "0 %").
TEST_F(CallLinesTest, TheQualityLineAndTheCheckWordsWrapBetweenWords) {
    showInCall(CallRole::Host, CallState::Connected);
    controller.status.playout.delayMs.store(24.0f);
    controller.status.checkWords.store("bronze puffin holiday");
    const auto start = std::chrono::steady_clock::now();
    // Several widths make the line breaks fall in different places, so a wrong break that one
    // width happens to hide can show at another.
    for (const float width : {140.0f, 190.0f, 260.0f}) {
        SCOPED_TRACE(width);
        std::vector<std::string> tooWide;
        const auto draw = [&](std::chrono::milliseconds later) {
            return ui.frame([&] {
                // The child window limits the width the panel can draw in. EndChild has to follow
                // BeginChild whatever that returns, as ImGui requires.
                ImGui::BeginChild("narrow", ImVec2(width, 400.0f));
                drawInCallPanel(controller, start + later);
                ImGui::EndChild();
            });
        };
        draw(0ms);
        const std::string text = draw(2000ms);
        // CalcTextSize measures with the current font, which ImGui sets up for a frame, so the
        // finished text is measured inside a frame of its own.
        ui.frame([&] {
            size_t at = 0;
            while (at < text.size()) {
                // For the last line find returns npos, which min turns into the text's length;
                // `at` then lands one past the end and the loop stops. With "ab\ncd", `end` is 2
                // and then 5, and `at` goes 3, 6.
                const size_t end = std::min(text.find('\n', at), text.size());
                const std::string line = text.substr(at, end - at);
                at = end + 1;
                // A separator is logged as a row of dashes.
                const bool separator = line.find_first_not_of('-') == std::string::npos;
                // A blank line counts as a separator too, as it has no character other than a
                // dash. Too-wide lines are collected here and reported after the frame, beside the
                // other checks.
                if (!separator && ImGui::CalcTextSize(line.c_str()).x > width) {
                    tooWide.push_back(line);
                }
            }
        });
        // The words are looked up one at a time because a narrow panel may break a line between
        // any two of them, so a whole phrase need not be found.
        for (const char* word : {"Delay", "24", "concealed", "0.0", "Check", "puffin"}) {
            EXPECT_NE(text.find(word), std::string::npos) << word << " in\n" << text;
        }
        // A line ending in a dot would mean that a figure such as "0.0" had been split.
        EXPECT_EQ(text.find(".\n"), std::string::npos) << text;
        for (const std::string& line : tooWide) {
            ADD_FAILURE() << "wider than the panel: " << line;
        }
    }
}

// While a join is under way the box can be ticked, so the test first waits for the loss and only
// then clicks; an earlier click would really mute the call.
TEST_F(CallLinesTest, AFailedJoinCannotBeMutedAnyMore) {
    const std::string closed = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    std::strncpy(controller.addressInput.data(), closed.c_str(),
                 controller.addressInput.size() - 1);
    click("Join");
    ASSERT_TRUE(controller.inCall);
    ASSERT_TRUE(waitFor([&] { return controller.status.state == CallState::CallLost; }, 10s));
    // Draws the panel once in its lost state, so the click works on the layout the user would then
    // see.
    frame();
    click("Mute");
    // The click must leave both the stored flag and the drawn box unticked: with nothing being
    // sent, a ticked box would suggest that unticking it brings the microphone back.
    EXPECT_FALSE(controller.status.muted.load());
    const std::string text = frame();
    EXPECT_NE(text.find("[ ] Mute"), std::string::npos) << text;
    EXPECT_NE(text.find("not sending"), std::string::npos) << text;
    click("End call");
    EXPECT_FALSE(controller.inCall);
}

}  // namespace
}  // namespace duetline
