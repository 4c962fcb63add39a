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
#include "ui/isolated_process.h"
#include "ui/panel_fixture.h"

namespace duetline {
namespace {

// Key indices of this headless display, mapped as a platform backend maps its own.
enum Key { kTab = 1, kSpace, kEnter, kKeypadEnter, kDown, kEscape, kV, kEnd, kHome };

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
        io.KeyMap[ImGuiKey_End] = kEnd;
        io.KeyMap[ImGuiKey_Home] = kHome;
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

// Addresses added to the test's own network namespace for one test, and taken away after it.
class ExtraAddresses {
public:
    explicit ExtraAddresses(int count) : count_(count) {
        for (int i = 0; i < count_; ++i) {
            added_ = added_ && std::system(command("add", i).c_str()) == 0;
        }
    }
    ~ExtraAddresses() {
        for (int i = 0; i < count_; ++i) {
            [[maybe_unused]] const int ignored = std::system(command("del", i).c_str());
        }
    }
    ExtraAddresses(const ExtraAddresses&) = delete;
    ExtraAddresses& operator=(const ExtraAddresses&) = delete;
    bool added() const { return added_; }

private:
    static std::string command(const char* verb, int i) {
        const std::string n = std::to_string(i / 2 + 1);
        return i % 2 == 0
                   ? "ip addr " + std::string(verb) + " 10.77." + n + ".1/24 dev duet0"
                   : "ip -6 addr " + std::string(verb) + " fd77:" + n + "::1/64 dev duet0 nodad";
    }
    int count_;
    bool added_ = true;
};

// A host with two dozen addresses (more than the panel has room for, in the program's font or
// the library's smaller one) lists them a row each, in a region of their own that scrolls
// while the window around it still fits; Tab reaches the region, and Down, End and Home
// scroll it without moving the focus off it.
TEST_F(KeyboardTest, AHostsLongAddressListScrollsInARegionOfItsOwn) {
    if (!test::kIsolatedProcess) {
        GTEST_SKIP() << "needs a network namespace of its own (root)";
    }
    const ExtraAddresses extra(23);
    ASSERT_TRUE(extra.added());
    showInCall(CallRole::Host, CallState::Signaling);
    controller.status.listening.store(true);
    controller.status.callCode.store("042917");
    const std::vector<std::string> addresses = controller.joinAddresses();
    ASSERT_EQ(addresses.size(), 24u);

    struct Region {
        float scrollY = -1.0f;
        float scrollMaxY = 0.0f;
        bool inside = false;  // within the panel's window, which is within the display
        bool focused = false;
    };
    const auto region = [&] {
        Region r;
        ui.frame([&] {
            drawPanel();
            const ImGuiWindow* panel = ImGui::GetCurrentWindow();
            for (const ImGuiWindow* w : GImGui->Windows) {
                if (w->ParentWindow == panel && std::strstr(w->Name, "##joiner-addresses")) {
                    r.scrollY = w->Scroll.y;
                    r.scrollMaxY = w->ScrollMax.y;
                    r.inside = w->Pos.y >= panel->InnerRect.Min.y &&
                               w->Pos.y + w->Size.y <= panel->InnerRect.Max.y &&
                               panel->Pos.y + panel->Size.y <= ImGui::GetIO().DisplaySize.y;
                    r.focused = GImGui->NavId == w->ChildId && !GImGui->NavDisableHighlight;
                }
            }
        });
        return r;
    };
    frame();
    std::string text = frame();
    size_t at = 0;
    for (const std::string& address : addresses) {
        at = text.find(address, at);
        ASSERT_NE(at, std::string::npos) << address << " in order, in " << text;
        const size_t lineEnd = text.find('\n', at);
        const size_t lineStart = text.rfind('\n', at);
        EXPECT_EQ(text.substr(lineStart + 1, lineEnd - lineStart - 1).find(','), std::string::npos)
            << "an address a row: " << text;
    }
    EXPECT_NE(text.find("Call code: 042 917"), std::string::npos) << text;

    Region r = region();
    ASSERT_GE(r.scrollY, 0.0f) << "the list has a region of its own";
    EXPECT_GT(r.scrollMaxY, 0.0f) << "the region scrolls";
    EXPECT_TRUE(r.inside);
    for (int i = 0; i < 3 && !r.focused; ++i) {
        press(kTab);
        r = region();
    }
    ASSERT_TRUE(r.focused) << "Tab reaches the list (after End call)";
    press(kDown);
    r = region();
    EXPECT_GT(r.scrollY, 0.0f);
    EXPECT_TRUE(r.focused);
    press(kEnd);
    r = region();
    EXPECT_EQ(r.scrollY, r.scrollMaxY);
    press(kHome);
    r = region();
    EXPECT_EQ(r.scrollY, 0.0f);
    EXPECT_TRUE(r.focused);
}

}  // namespace
}  // namespace duetline
