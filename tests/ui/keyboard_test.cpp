// The panels by keyboard alone: Tab and Shift+Tab reach every control in reading order with
// the focus shown, Space and either Enter press what has the focus, a text field tabbed into
// takes typing, and a chooser opens, moves with the arrows and closes with Escape.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "signaling/host_address.h"
#include "ui/panel_fixture.h"

namespace duetline {
namespace {

// Key indices of this headless display, mapped as a platform backend maps its own.
enum Key { kTab = 1, kSpace, kEnter, kKeypadEnter, kDown, kEscape, kV };

class KeyboardTest : public test::PanelFixture {
protected:
    KeyboardTest() {
        ImGuiIO& io = ImGui::GetIO();
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        io.KeyMap[ImGuiKey_Tab] = kTab;
        io.KeyMap[ImGuiKey_Space] = kSpace;
        io.KeyMap[ImGuiKey_Enter] = kEnter;
        io.KeyMap[ImGuiKey_KeyPadEnter] = kKeypadEnter;
        io.KeyMap[ImGuiKey_DownArrow] = kDown;
        io.KeyMap[ImGuiKey_Escape] = kEscape;
        io.KeyMap[ImGuiKey_V] = kV;
        frame();
    }

    // Down in one frame, up in the next, and one more for what it queued.
    void press(Key key, bool shift = false, bool ctrl = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyShift = shift;
        io.KeyCtrl = ctrl;
        io.KeysDown[key] = true;
        frame();
        io.KeysDown[key] = false;
        frame();
        io.KeyShift = false;
        io.KeyCtrl = false;
        frame();
    }

    // The control that has the focus, by label, while the focus is shown; "" otherwise.
    std::string focused() {
        std::string name;
        ui.frame([&] {
            drawPanel();
            for (const char* label : {"Host call", "##address", "Join", "##callcode",
                                      "##microphone", "##speaker", "Mute", "End call"}) {
                if (GImGui->NavId == ImGui::GetID(label) && !GImGui->NavDisableHighlight) {
                    name = label;
                }
            }
        });
        return name;
    }

    bool typingIn(const char* label) {
        bool active = false;
        ui.frame([&] {
            drawPanel();
            active = GImGui->ActiveId == ImGui::GetID(label);
        });
        return active;
    }
};

TEST_F(KeyboardTest, TabAndShiftTabReachEveryControlInReadingOrder) {
    const std::vector<std::string> order{"Host call",    "##address", "Join",     "##callcode",
                                         "##microphone", "##speaker", "Host call"};
    for (const std::string& expected : order) {
        press(kTab);
        EXPECT_EQ(focused(), expected);
    }
    for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
        press(kTab, true);
        EXPECT_EQ(focused(), *it);
    }
}

TEST_F(KeyboardTest, ATextFieldTabbedIntoTakesTypingAndTabLeavesIt) {
    press(kTab);
    press(kTab);
    ASSERT_EQ(focused(), "##address");
    EXPECT_TRUE(typingIn("##address"));
    ImGui::GetIO().AddInputCharactersUTF8("10.0.0.5:8080");
    frame();
    frame();
    EXPECT_STREQ(controller.addressInput.data(), "10.0.0.5:8080");
    press(kTab);
    EXPECT_EQ(focused(), "Join");
    EXPECT_FALSE(typingIn("##address"));
    EXPECT_STREQ(controller.addressInput.data(), "10.0.0.5:8080");
}

// Space, Enter and the keypad's Enter each press the focused button once: "Host call" starts
// hosting, and in the call "End call" ends it.
// A paste longer than the field keeps what fits and says so, as typing does; the count the
// message gives is what the field holds.
TEST_F(KeyboardTest, APasteLongerThanTheFieldKeepsWhatFitsAndSaysSo) {
    press(kTab);
    press(kTab);
    ASSERT_TRUE(typingIn("##address"));
    ImGui::SetClipboardText(std::string(300, 'y').c_str());
    press(kV, false, true);  // Ctrl+V
    const std::string kept(controller.addressInput.data());
    EXPECT_EQ(kept.size(), kMaxHostAddressChars);
    EXPECT_EQ(kept.find_first_not_of('y', kept.find('y')), std::string::npos) << kept;
    const std::string text = frame();
    EXPECT_NE(text.find("Address field is full: an address has at most " +
                        std::to_string(kMaxHostAddressChars) + " characters"),
              std::string::npos)
        << text;
}

TEST_F(KeyboardTest, SpaceAndEitherEnterPressTheFocusedButton) {
    for (Key key : {kSpace, kEnter, kKeypadEnter}) {
        SCOPED_TRACE(key);
        ASSERT_FALSE(controller.inCall);
        press(kTab);
        ASSERT_EQ(focused(), "Host call");
        press(key);
        ASSERT_TRUE(controller.inCall);
        EXPECT_EQ(controller.role, CallRole::Host);
        press(kTab);
        ASSERT_EQ(focused(), "End call");
        press(key);
        EXPECT_FALSE(controller.inCall);
        frame();
    }
}

TEST_F(KeyboardTest, TheJoinersMuteIsInTheOrderWhileItSends) {
    showInCall(CallRole::Joiner, CallState::Connected);
    frame();
    press(kTab);
    EXPECT_EQ(focused(), "Mute");
    press(kTab);
    EXPECT_EQ(focused(), "End call");
    controller.status.state.store(CallState::CallLost);
    frame();
    press(kTab);
    EXPECT_EQ(focused(), "End call");  // the only control left
    controller.inCall = false;
}

TEST_F(KeyboardTest, AChooserOpensMovesWithTheArrowsAndClosesWithEscape) {
    for (int i = 0; i < 5; ++i) {
        press(kTab);
    }
    ASSERT_EQ(focused(), "##microphone");
    const ImGuiWindow* panel = GImGui->NavWindow;
    const float chooserBottom = panel->Pos.y + panel->NavRectRel[0].Max.y;
    press(kSpace);
    EXPECT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    // The list opens below the chooser, inside the window, never over the buttons above it.
    const ImGuiWindow* list = GImGui->NavWindow;
    ASSERT_NE(list, panel);
    EXPECT_GE(list->Pos.y + 0.5f, chooserBottom);
    EXPECT_LE(list->Pos.y + list->Size.y, ImGui::GetIO().DisplaySize.y + 0.5f);
    const ImGuiID before = GImGui->NavId;
    press(kDown);
    // The test sound server offers several microphones; without it the list may hold one.
    if (std::getenv("PULSE_SERVER") != nullptr) {
        EXPECT_NE(GImGui->NavId, before) << "the arrow did not move in the list";
    }
    // Tab does not leave an open list.
    press(kTab);
    EXPECT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    press(kEscape);
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    EXPECT_EQ(focused(), "##microphone");

    // Enter picks the entry the arrows reached, and the list closes.
    press(kEnter);
    ASSERT_TRUE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    press(kDown);
    press(kEnter);
    EXPECT_FALSE(ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId));
    if (std::getenv("PULSE_SERVER") != nullptr) {
        EXPECT_FALSE(controller.config.capture_device.empty()) << "nothing was picked";
    }
}

}  // namespace
}  // namespace duetline
