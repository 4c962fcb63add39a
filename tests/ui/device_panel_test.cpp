/*
 * Drives the device choosers and the lost-device notice through headless Dear ImGui frames, and
 * checks the choosers' wording by direct calls. A simulated click on a list entry passes through
 * the picker into the config, whose stored names the tests then compare. The fake device lists
 * count how often they are asked for, and the fixture supplies the time by hand, so relisting can
 * be checked without waiting.
 */
#include "ui/device_panel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "ui/headless_ui.h"

namespace duetline {
namespace {

using test::HeadlessUi;
using Direction = AudioDevice::Direction;
using Clock = std::chrono::steady_clock;

// Stands in for the sound system: fixed lists, and a count of how often each was asked for.
struct FakeDevices {
    // A chooser shows "System default" as row 0, so the entry at index i here is row i + 1: row 2
    // of the microphones is "Built-in Microphone".
    std::vector<std::string> microphones{"Headset Microphone", "Built-in Microphone"};
    std::vector<std::string> speakers{"Headset", "Built-in Speakers", "HDMI Output"};
    std::map<Direction, int> asked;

    DevicePicker::Lister lister() {
        // Captures this, so the object must outlive the picker and stay where it is. Each call
        // returns a copy of the list as it stands then, which lets a test add a device later.
        return [this](Direction direction) {
            ++asked[direction];
            return direction == Direction::Capture ? microphones : speakers;
        };
    }
};

class DevicePanelTest : public ::testing::Test {
protected:
    void draw() { picker.draw(config, now); }

    // Clicks the chooser `id` open, then the entry `row` of its list (0: "System default").
    void choose(const char* id, int row) {
        const std::optional<ImVec2> chooser = ui.locate(id, [this] { draw(); });
        // A failed assertion returns from this helper alone; the calling test carries on with its
        // own checks.
        ASSERT_TRUE(chooser.has_value()) << id;
        ui.click(*chooser, [this] { draw(); });
        ui.frame([this] { draw(); });  // the list has found its place below the chooser
        // Dear ImGui gives a first-level combo list this name and keeps its window after it
        // closes, so finding it is not enough: Active tells an open list from an earlier one.
        ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
        ASSERT_NE(popup, nullptr);
        ASSERT_TRUE(popup->Active) << "the chooser did not open";
        // Rows follow each other at text height plus spacing. With a height of 13 and a spacing of
        // 4, the middle of row 2 lies 2 * 17 + 6.5 = 40.5 below the first row's top.
        const float line = ImGui::GetTextLineHeight() + ImGui::GetStyle().ItemSpacing.y;
        const ImVec2 entry(popup->DC.CursorStartPos.x + 20.0f,
                           popup->DC.CursorStartPos.y + static_cast<float>(row) * line +
                               ImGui::GetTextLineHeight() / 2.0f);
        ui.click(entry, [this] { draw(); });
    }

    HeadlessUi ui;
    // Declared before the picker, whose lister points into it, so it is built first and destroyed
    // last.
    FakeDevices devices;
    DevicePicker picker{devices.lister()};
    AppConfig config;
    // Moves only when a test advances it, so the many frames that locating a chooser draws all
    // happen at one instant.
    Clock::time_point now = Clock::now();
};

TEST_F(DevicePanelTest, SystemDefaultIsChosenAtStart) {
    EXPECT_TRUE(config.capture_device.empty());
    EXPECT_TRUE(config.playback_device.empty());
    const std::string text = ui.frame([this] { draw(); });
    EXPECT_NE(text.find("Microphone"), std::string::npos) << text;
    EXPECT_NE(text.find("Speaker"), std::string::npos) << text;
    EXPECT_EQ(devices.asked[Direction::Capture], 1);
    EXPECT_EQ(devices.asked[Direction::Playback], 1);
}

TEST_F(DevicePanelTest, ChoosingAnEntryStoresItsNameForTheNextCall) {
    struct Case {
        const char* chooser;
        int row;
        std::string microphone;
        std::string speaker;
    };
    // The cases run in order on one config, so each expects what the earlier ones left: choosing a
    // speaker must not disturb the microphone.
    const std::vector<Case> cases{
        {"##microphone", 2, "Built-in Microphone", ""},
        {"##speaker", 3, "Built-in Microphone", "HDMI Output"},
        {"##speaker", 1, "Built-in Microphone", "Headset"},
        {"##microphone", 0, "", "Headset"},  // back to "System default"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chooser) + " row " + std::to_string(c.row));
        choose(c.chooser, c.row);
        EXPECT_EQ(config.capture_device, c.microphone);
        EXPECT_EQ(config.playback_device, c.speaker);
    }
}

TEST_F(DevicePanelTest, ListsAgainWhenAChooserOpensAndEveryFewSeconds) {
    ui.frame([this] { draw(); });
    ASSERT_EQ(devices.asked[Direction::Capture], 1);
    // A headset plugged in since the first listing is there once the chooser opens.
    devices.microphones.push_back("USB Headset");
    // Row 3 is the device just added. It exists only if opening the chooser lists again, since the
    // first listing ended at row 2.
    choose("##microphone", 3);
    EXPECT_EQ(config.capture_device, "USB Headset");
    EXPECT_EQ(devices.asked[Direction::Capture], 2);
    EXPECT_EQ(devices.asked[Direction::Playback], 1) << "only the opened chooser lists again";

    // The speakers were last listed in the first frame. One millisecond short of the interval must
    // not list them again; reaching it exactly must.
    now += DevicePicker::kRelistEvery - std::chrono::milliseconds(1);
    ui.frame([this] { draw(); });
    EXPECT_EQ(devices.asked[Direction::Playback], 1);
    now += std::chrono::milliseconds(1);
    ui.frame([this] { draw(); });
    EXPECT_EQ(devices.asked[Direction::Playback], 2);
}

TEST(DeviceChoiceText, NamesWhatTheChooserShows) {
    const std::vector<std::string> listed{"Headset", "Built-in Speakers"};
    EXPECT_EQ(deviceChoiceText("", listed), "System default");
    EXPECT_EQ(deviceChoiceText("Headset", listed), "Headset");
    EXPECT_EQ(deviceChoiceText("USB Headset", listed), "USB Headset (not connected)");
    EXPECT_EQ(deviceChoiceText("Headset", {}), "Headset (not connected)");
}

// Shortened to fit, a long name loses its end and keeps the mark; a name that fits is whole.
TEST(DeviceChoiceText, ShortensTheNameNotTheMark) {
    const std::vector<std::string> listed{"Headset"};
    const auto upTo = [](size_t bytes) {
        // Captures the limit by value because the parameter is gone once upTo returns.
        return [bytes](const std::string& text) { return text.size() <= bytes; };
    };
    struct Case {
        const char* chosen;
        size_t room;
        const char* shown;
    };
    // The room covers the whole text. The mark with its leading space takes 16 bytes and the dots
    // 3, so 26 leaves 7 for the name: "USB Hea". With 23, the 4 left would split the two-byte
    // letter, so only "Caf" stays. Dots and mark remain even when they exceed the room, as with 3.
    const Case cases[] = {
        {"Headset", 7, "Headset"},
        {"Headset", 5, "He..."},
        {"USB Headset", 27, "USB Headset (not connected)"},
        {"USB Headset", 26, "USB Hea... (not connected)"},
        {"USB Headset", 3, "... (not connected)"},
        {"Caf\xc3\xa9 Mic", 23, "Caf... (not connected)"},  // never half an "é"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fittedChoiceText(c.chosen, listed, upTo(c.room)), c.shown)
            << c.chosen << " in " << c.room;
    }
}

TEST(DeviceNotice, SaysWhichDeviceWentAway) {
    struct Case {
        bool microphone;
        bool speaker;
        std::vector<const char*> lines;
    };
    const std::vector<Case> cases{
        {false, false, {}},
        {true, false, {kMicrophoneLostText}},
        {false, true, {kSpeakerLostText}},
        {true, true, {kMicrophoneLostText, kSpeakerLostText}},
    };
    HeadlessUi ui;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.microphone) + std::to_string(c.speaker));
        // A new status for each case, so no flag carries over from the one before.
        CallStatus status;
        status.microphoneLost.store(c.microphone);
        status.speakerLost.store(c.speaker);
        const std::string text = ui.frame([&] { drawDeviceNotice(status); });
        std::string expected;
        for (const char* line : c.lines) {
            expected += expected.empty() ? "" : "\n";
            expected += line;
        }
        // The log ends the last line without a newline of its own.
        EXPECT_EQ(text.substr(0, text.find_last_not_of('\n') + 1), expected);
    }
}

}  // namespace
}  // namespace duetline
