// The real program under a virtual X display: its window, its idle cost, a click on "Host
// call", closing it, and starting it with no display at all.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/desktop_tools.h"
#include "app/ui_setup.h"
#include "call/call_controller.h"
#include "imgui.h"
#include "support/glyph_columns.h"
#include "support/loopback_port.h"
#include "ui/call_panels.h"
#include "ui/headless_ui.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ChildProcess;
using Environment = std::map<std::string, std::optional<std::string>>;

const fs::path kProgram = fs::path(DUETLINE_BINARY_DIR) / "duetline";

std::string unusedDisplay() {
    for (int n = 150; n < 400; ++n) {
        const std::string number = std::to_string(n);
        if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) {
            return ":" + number;
        }
    }
    return ":399";
}

// A copy of the program in a folder of its own, beside a config.json that keeps every call
// on this machine, and a separate working folder; removed afterwards.
class ProgramCopy {
public:
    ProgramCopy() {
        root_ = fs::temp_directory_path() /
                ("duetline-window-" + std::to_string(getpid()) + "-" + std::to_string(count_++));
        fs::create_directories(binDir());
        fs::create_directories(workDir());
        fs::copy_file(kProgram, program());
        std::ofstream(binDir() / "config.json")
            << R"({"signaling_port": )" << test::unusedLoopbackPort() << R"(, "stun": [""]})";
    }
    ~ProgramCopy() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path binDir() const { return root_ / "bin"; }
    fs::path workDir() const { return root_ / "work"; }
    fs::path program() const { return binDir() / "duetline"; }

private:
    static inline int count_ = 0;
    fs::path root_;
};

// Where the panels put things, worked out without a window: the same font, style and display
// size give the same layout as in the program.
struct PanelLayout {
    ImVec2 hostCall;
    ImVec2 endCall;  // on the host's in-call panel
    // The state text's line, and for each possible state text the columns its glyphs cover.
    float stateLeft = 0.0f;
    float lineTop = 0.0f;
    float lineHeight = 0.0f;
    std::map<std::string, std::vector<bool>> stateColumns;
};

PanelLayout panelLayout() {
    test::HeadlessUi ui([] {
        loadUiFont(ImGui::GetIO(), kUiFontPath);
        applyUiStyle(ImGui::GetStyle());
    });
    CallController controller;
    PanelLayout layout;
    layout.hostCall = ui.locate("Host call", [&] { drawIdlePanel(controller); }).value();
    controller.inCall = true;
    controller.role = CallRole::Host;
    controller.peerLabel = "0.0.0.0";
    layout.endCall = ui.locate("End call", [&] { drawInCallPanel(controller); }).value();
    ui.frame([&] {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        layout.lineTop = origin.y;
        layout.lineHeight = ImGui::GetTextLineHeight();
        layout.stateLeft =
            origin.x + ImGui::CalcTextSize("Duetline").x + ImGui::GetStyle().ItemSpacing.x;
        for (int value = 0; value <= 6; ++value) {
            const std::string text = callStateText(static_cast<CallState>(value));
            layout.stateColumns[text] = test::glyphColumns("| " + text, layout.stateLeft, 560);
        }
    });
    return layout;
}

// The state text whose glyph columns best match the ink on the state line of the screenshot;
// a few columns of anti-aliased edges may differ, whole letters may not.
std::string readStateText(const test::Screenshot& shot, const PanelLayout& layout) {
    std::vector<bool> ink(560, false);
    const int top = static_cast<int>(layout.lineTop);
    const int bottom = static_cast<int>(layout.lineTop + layout.lineHeight);
    for (int y = top; y < bottom && y < shot.height; ++y) {
        for (int x = static_cast<int>(layout.stateLeft); x < shot.width && x < 560; ++x) {
            const uint8_t* p = shot.at(x, y);
            // The disabled text is mid grey on the window's near-black background.
            if (p[0] > 80 && p[1] > 80 && p[2] > 80) {
                ink[static_cast<size_t>(x)] = true;
            }
        }
    }
    // Mismatching columns per candidate text, fewest first.
    std::vector<std::pair<int, std::string>> scores;
    for (const auto& [text, columns] : layout.stateColumns) {
        const auto near = [](const std::vector<bool>& mask, size_t x) {
            return mask[x] || (x > 0 && mask[x - 1]) || (x + 1 < mask.size() && mask[x + 1]);
        };
        int mismatches = 0;
        for (size_t x = 0; x < columns.size(); ++x) {
            if ((columns[x] && !near(ink, x)) || (ink[x] && !near(columns, x))) {
                ++mismatches;
            }
        }
        scores.emplace_back(mismatches, text);
    }
    std::sort(scores.begin(), scores.end());
    const std::string best = scores[0].first < 8 ? scores[0].second : "(no state text)";
    std::printf("state line reads \"%s\" (%d columns differ; next best \"%s\" with %d)\n",
                best.c_str(), scores[0].first, scores[1].second.c_str(), scores[1].first);
    return best;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (source scripts/test-services.sh; start_display)";
        }
        ASSERT_TRUE(fs::exists(kProgram)) << "build the duetline target first: " << kProgram;
    }
};

TEST_F(WindowTest, IdleWindowHostsOnClickAndClosesWithCodeZero) {
    const PanelLayout layout = panelLayout();
    ProgramCopy copy;
    ChildProcess program(copy.program(), copy.workDir(), {{"SDL_VIDEODRIVER", "x11"}});

    const auto window = test::findWindow(program.pid(), "Duetline", 10s);
    ASSERT_TRUE(window.has_value()) << "no window titled Duetline";
    EXPECT_EQ(test::windowInfoValue(*window, "Width"), 560);
    EXPECT_EQ(test::windowInfoValue(*window, "Height"), 420);

    // Idle cost: the loop must be paced, not spinning.
    std::this_thread::sleep_for(1s);
    const double cpuBefore = program.cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    const double share =
        (program.cpuSeconds() - cpuBefore) /
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    std::printf("idle window CPU over 2 s: %.1f%% of one core\n", share * 100.0);
    EXPECT_LT(share, 0.9);

    // The pointer off every control for the screenshots that are compared: one left over a
    // button (by an earlier test on this display, or by the last click) shows it hovered. A
    // click on the empty panel there makes the window draw the frame without the hover.
    const auto parkPointer = [&] {
        const std::string command = "xdotool mousemove --window " + *window + " 300 400 click 1";
        const bool moved = test::runCommand(command).has_value();
        std::this_thread::sleep_for(500ms);
        return moved;
    };
    ASSERT_TRUE(parkPointer());
    const auto idle =
        test::takeScreenshot(*window, fs::path(DUETLINE_BINARY_DIR) / "idle_panel.png");
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->width, 560);
    EXPECT_EQ(idle->height, 420);
    EXPECT_EQ(readStateText(*idle, layout), "(no state text)");

    const auto clickAt = [&](ImVec2 at) {
        char command[160];
        std::snprintf(command, sizeof command, "xdotool mousemove --window %s %d %d click 1",
                      window->c_str(), static_cast<int>(at.x), static_cast<int>(at.y));
        return test::runCommand(command).has_value();
    };
    const auto stateShown = [&] {
        std::string state;
        for (int attempt = 0; attempt < 25 && state != "Signaling..."; ++attempt) {
            std::this_thread::sleep_for(200ms);
            const auto shot =
                test::takeScreenshot(*window, fs::path(DUETLINE_BINARY_DIR) / "in_call_panel.png");
            if (!shot) {
                return std::string("(no screenshot)");
            }
            state = readStateText(*shot, layout);
        }
        return state;
    };
    ASSERT_TRUE(clickAt(layout.hostCall));
    EXPECT_EQ(stateShown(), "Signaling...");

    // "End call" brings back the idle panel exactly as it was.
    ASSERT_TRUE(clickAt(layout.endCall));
    ASSERT_TRUE(parkPointer());
    bool idleAgain = false;
    for (int attempt = 0; attempt < 25 && !idleAgain; ++attempt) {
        std::this_thread::sleep_for(200ms);
        const auto shot =
            test::takeScreenshot(*window, fs::path(DUETLINE_BINARY_DIR) / "ended_panel.png");
        ASSERT_TRUE(shot.has_value());
        idleAgain = *shot == *idle;
    }
    EXPECT_TRUE(idleAgain) << "the panel after End call differs from the idle panel";

    // And a second call, which is still running when the window is closed.
    ASSERT_TRUE(clickAt(layout.hostCall));
    EXPECT_EQ(stateShown(), "Signaling...");

    // Closed as a window manager closes it, with the call still running.
    ASSERT_TRUE(test::askWindowToClose(*window));
    EXPECT_EQ(program.waitForExit(15s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(copy.workDir() / "imgui.ini"));
    EXPECT_FALSE(fs::exists(copy.binDir() / "imgui.ini"));
}

TEST(NoDisplayTest, ExitsWithCodeOneInsteadOfRunningUnseen) {
    ASSERT_TRUE(fs::exists(kProgram)) << "build the duetline target first: " << kProgram;
    const std::string missing = unusedDisplay();
    const Environment cases[] = {
        {{"DISPLAY", missing}, {"SDL_VIDEODRIVER", std::nullopt}},
        {{"DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}},
        {{"DISPLAY", missing}, {"SDL_VIDEODRIVER", "x11"}},
        {{"DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", "offscreen"}},
    };
    for (const Environment& environment : cases) {
        ProgramCopy copy;
        const auto start = std::chrono::steady_clock::now();
        ChildProcess program(copy.program(), copy.workDir(), environment);
        const auto code = program.waitForExit(10s);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        const std::string display = environment.at("DISPLAY").value_or("(unset)");
        const std::string driver = environment.at("SDL_VIDEODRIVER").value_or("(unset)");
        std::printf("DISPLAY=%s SDL_VIDEODRIVER=%s: exit %d after %lld ms\n", display.c_str(),
                    driver.c_str(), code.value_or(-1), static_cast<long long>(ms));
        EXPECT_EQ(code, std::optional<int>(1)) << display << " " << driver;
        EXPECT_FALSE(fs::exists(copy.workDir() / "imgui.ini"));
    }
}

}  // namespace
}  // namespace duetline
