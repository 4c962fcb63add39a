// What the window says for each address a user may type: refused at once when it cannot be
// one, otherwise joined (with Enter or the button) and failed with its reason. Every join
// stays on this machine: the process runs in namespaces of its own (isolated_process.h) and
// the hosts it reaches are stand-ins on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "call/call_controller.h"
#include "signaling/host_address.h"
#include "signaling/stand_in_hosts.h"
#include "ui/call_panels.h"
#include "ui/headless_ui.h"
#include "ui/isolated_process.h"
#include "ui/panel_fixture.h"

namespace duetline {
namespace {

using test::HeadlessUi;
using test::StandInHost;
using Clock = std::chrono::steady_clock;

class AddressEntryTest : public test::PanelFixture {
protected:
    // Empties the field, then types `text` into it as keystrokes.
    void type(const std::string& text) {
        // A field still being edited keeps its own copy of the text: leave it first.
        ui.frame([this] {
            ImGui::ClearActiveID();
            drawPanel();
        });
        controller.addressInput.fill('\0');
        click("##address");
        ui.frame([&] {
            ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
            drawPanel();
        });
        frame();
    }
    void pressEnter() {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = ImGuiKey_Enter;
        io.KeysDown[ImGuiKey_Enter] = true;
        frame();
        io.KeysDown[ImGuiKey_Enter] = false;
        frame();
    }
    // Waits (bounded) for a started join to end as lost, then returns that frame's text.
    std::string lostFrame() {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (controller.status.state.load() != CallState::CallLost && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return frame();
    }
};

TEST_F(AddressEntryTest, WhatTheWindowSaysForEachTypedAddress) {
    const std::string closed = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    StandInHost busy(StandInHost::Behaviour::CloseOnFirstMessage, "host is busy");
    StandInHost closing(StandInHost::Behaviour::CloseOnFirstMessage);
    StandInHost silent(StandInHost::Behaviour::NeverAccept);
    struct Case {
        std::string typed;
        bool enter;        // Enter in the field instead of the Join button
        bool joins;        // the in-call panel opens
        std::string says;  // the error line
        bool needsIsolation = false;
    };
    const std::string notAnAddress = kNotAnAddressText;
    const Case cases[] = {
        {"", false, false, notAnAddress},
        {"abc", true, false, notAnAddress},
        {":8080", false, false, notAnAddress},
        {"127.0.0.1", true, false, notAnAddress},
        {":99999", false, false, notAnAddress},
        {"127.0.0.1:0", true, false, notAnAddress},
        {"127.0.0.1:65536", false, false, notAnAddress},
        {"   ", true, false, notAnAddress},
        {"two words:8080", false, false, notAnAddress},
        {"  " + closed + " ", true, true,
         "signaling connect failed: no host listening at " + closed},
        {closed, false, true, "signaling connect failed: no host listening at " + closed},
        {"no-such-host.invalid:8080", true, true, "signaling connect failed: host name not found",
         true},
        {busy.address(), true, true, "no offer from host: host is busy"},
        {closing.address(), false, true, "no offer from host: host closed the connection"},
        {silent.address(), true, true, "signaling connect failed: no answer within 10 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("typed \"" + c.typed + "\"");
        if (c.needsIsolation && !test::kIsolatedProcess) {
            std::printf("[ skipped  ] \"%s\": needs root for namespaces\n", c.typed.c_str());
            continue;
        }
        type(c.typed);
        ASSERT_EQ(std::string(controller.addressInput.data()), c.typed);
        const auto started = Clock::now();
        if (c.enter) {
            pressEnter();
        } else {
            click("Join");
        }
        EXPECT_EQ(controller.inCall, c.joins);
        EXPECT_EQ(controller.role, CallRole::Joiner);
        const std::string text = c.joins ? lostFrame() : frame();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(controller.status.errorText.load(), c.says);
        if (c.joins) {
            EXPECT_NE(text.find("Duetline | Call lost"), std::string::npos) << text;
            std::printf(
                "[ figures  ] \"%s\": \"%s\" after %lld ms\n", c.typed.c_str(), c.says.c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                        .count()));
            click("End call");
            ASSERT_FALSE(controller.inCall);
        } else {
            // Refused before anything was built: the idle panel stays, nothing ran.
            EXPECT_FALSE(controller.hasSession());
            EXPECT_EQ(controller.status.state.load(), CallState::Idle);
            EXPECT_NE(text.find("Join a call:"), std::string::npos) << text;
        }
    }
}

// The call code field: six digits, spaces anywhere allowed; anything else is refused before
// anything is sent, and an empty field joins without a code.
TEST_F(AddressEntryTest, TheCallCodeIsSixDigitsOrNothing) {
    const std::string closed = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    struct Case {
        const char* code;
        bool joins;
    };
    const Case cases[] = {
        {"", true},         {"042917", true},  {" 042 917 ", true}, {"04291", false},
        {"0429170", false}, {"04291x", false}, {"04-29-17", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("code \"") + c.code + "\"");
        type(closed);
        controller.callCodeInput.fill('\0');
        std::strncpy(controller.callCodeInput.data(), c.code, controller.callCodeInput.size() - 1);
        click("Join");
        EXPECT_EQ(controller.inCall, c.joins);
        if (c.joins) {
            lostFrame();
            click("End call");
        } else {
            EXPECT_FALSE(controller.hasSession());
            EXPECT_EQ(controller.status.errorText.load(), kNotACallCodeText);
        }
    }
}

TEST_F(AddressEntryTest, TheFieldTakesTheLongestAddressesAndSaysWhenFull) {
    const std::string longestName = std::string(249, 'a') + ".com:65535";
    const std::string zoned =
        "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%interface-name1]:65535";
    for (const std::string& address : {longestName, zoned}) {
        type(address);
        EXPECT_EQ(std::string(controller.addressInput.data()), address);
        EXPECT_TRUE(parseHostAddress(address).has_value()) << address;
        EXPECT_EQ(frame().find("Address field is full"), std::string::npos) << address;
    }
    // Typed past the longest address: the field keeps what fits and says so, with its own
    // limit, instead of silently cutting what follows.
    type(std::string(300, 'x'));
    const std::string kept(controller.addressInput.data());
    EXPECT_EQ(kept, std::string(kMaxHostAddressChars, 'x'));
    const std::string text = frame();
    EXPECT_NE(text.find("Address field is full: an address has at most 259 characters"),
              std::string::npos)
        << text;
    type("127.0.0.1:8080");
    EXPECT_EQ(frame().find("Address field is full"), std::string::npos);
}

}  // namespace
}  // namespace duetline
