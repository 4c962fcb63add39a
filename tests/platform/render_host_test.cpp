/*
 * Checks how frames are paced and scheduled, and how the SDL window host pumps events, draws and
 * waits. The pacing and schedule tests need no display; the fixture tests open a real window and
 * skip when DISPLAY is unset. A drawing test creates and shows the host, makes a UiContext, then
 * starts the UI backends. Its frames pump events before the host's and ImGui's new frame, and
 * render and present after ImGui::Render. The backends are shut down at the end, while host and
 * context still exist.
 */
#include "platform/render_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "imgui.h"
#include "platform/frame_pacer.h"
#include "platform/ui_context.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;

TEST(FramePacerTest, NeverReturnsBeforeTheDeadline) {
    FramePacer pacer(5ms);
    const auto start = FramePacer::Clock::now();
    for (int frame = 0; frame < 20; ++frame) {
        pacer.waitForNextFrame();
    }
    // sleep_until never wakes early, so 20 frames take at least 20 periods.
    EXPECT_GE(FramePacer::Clock::now() - start, 100ms);
}

// Feeds the schedule a made-up time and compares exact results, so the machine's speed cannot
// change the outcome.
TEST(FrameScheduleTest, DrawsPromptlyAfterInputAndSlowlyWhenNothingMoves) {
    using Seen = FrameSchedule::FrameSeen;
    const FramePacer::Clock::time_point at{std::chrono::seconds(100)};
    const auto promptly = at;
    const auto meters = at + FrameSchedule::kMetersPeriod;
    const auto watching = at + FrameSchedule::kWatchingPeriod;
    const auto idle = at + FrameSchedule::kStillPeriod;
    using Pace = FrameSchedule::Pace;
    struct Case {
        const char* what;
        std::vector<Seen> frames;
        // Expected result for the last frame; results of earlier frames are overwritten in the
        // loop below.
        FramePacer::Clock::time_point last;
    };
    const std::vector<Case> cases = {
        {"idle", {Seen{}}, idle},
        {"meters", {Seen{.pace = Pace::Meters}}, meters},
        {"watching a set-up", {Seen{.pace = Pace::Watching}}, watching},
        {"input frame", {Seen{.input = true}}, promptly},
        {"third frame after input", {Seen{.input = true}, Seen{}, Seen{}}, promptly},
        {"fourth frame after input", {Seen{.input = true}, Seen{}, Seen{}, Seen{}}, idle},
        {"after input in a call",
         {Seen{.input = true}, Seen{}, Seen{}, Seen{.pace = Pace::Meters}},
         meters},
        {"input again restarts the count",
         {Seen{.input = true}, Seen{}, Seen{.input = true}, Seen{}, Seen{}},
         promptly},
        {"key held", {Seen{.held = true}}, promptly},
    };
    for (const Case& c : cases) {
        // Each case needs a new schedule, because the count of frames since input carries over
        // between calls. The time passed stays the same, so the slowdown comes from that count:
        // input and two empty frames still give `at`, a third empty frame gives `at` plus
        // kStillPeriod. When frame three is input again, frame five is the third of the new count
        // and stays prompt.
        FrameSchedule schedule;
        FramePacer::Clock::time_point next{};
        for (const Seen& seen : c.frames) {
            next = schedule.next(at, seen);
        }
        EXPECT_EQ(next, c.last) << c.what;
    }
}

class RenderHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no window is attempted.
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X display (source scripts/test-services.sh; start_display)";
        }
    }
};

TEST_F(RenderHostTest, FixedWindowDrawsFramesAndSurvivesASizeChange) {
    auto host = RenderHost::create();
    ASSERT_TRUE(host != nullptr) << SDL_GetError();
    host->show();
    EXPECT_STREQ(SDL_GetWindowTitle(host->window()), "Duetline");
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(host->window(), &width, &height);
    EXPECT_EQ(width, RenderHost::kClientWidth);
    EXPECT_EQ(height, RenderHost::kClientHeight);
    EXPECT_EQ(SDL_GetWindowFlags(host->window()) & SDL_WINDOW_RESIZABLE, 0u);
    EXPECT_TRUE(host->targetReady());

    UiContext ui;
    ASSERT_TRUE(host->initUiBackends());
    const auto frames = [&](int count) {
        for (int frame = 0; frame < count; ++frame) {
            EXPECT_FALSE(host->pumpEvents());
            // A pending resize is handled before the new frame begins, so the target does not
            // change while a frame is being built.
            if (host->resizePending()) {
                host->resize();
            }
            host->newFrame();
            ImGui::NewFrame();
            ImGui::TextUnformatted("Duetline");
            ImGui::Render();
            host->render(ImGui::GetDrawData(), {0.10f, 0.10f, 0.12f, 1.00f});
            host->present();
            // The deadline is the current moment, so the loop asks for no extra delay between
            // frames.
            host->waitForNextFrame(FramePacer::Clock::now());
        }
    };
    frames(10);
    EXPECT_FALSE(host->resizePending());

    // A size change made by the system leads to one resize step and drawing goes on.
    SDL_SetWindowSize(host->window(), 400, 300);
    // The window system may report the new size a few frames late, so several frames run before
    // the checks.
    frames(10);
    EXPECT_TRUE(host->targetReady());
    EXPECT_FALSE(host->resizePending());
    SDL_SetWindowSize(host->window(), RenderHost::kClientWidth, RenderHost::kClientHeight);
    frames(5);
    // Locals are destroyed in reverse order, `ui` before `host`, so the backends are shut down
    // here while both are alive.
    host->shutdownUiBackends();
}

// One frame of `text`, rendered only when the window does not show it already; true when drawn.
bool drawText(RenderHost& host, const char* text) {
    host.pumpEvents();
    host.newFrame();
    ImGui::NewFrame();
    ImGui::TextUnformatted(text);
    ImGui::Render();
    // The comparison needs finished draw data, hence after ImGui::Render. Returning here skips
    // both render and present, which leaves the window's picture as it is.
    if (host.showsAlready(ImGui::GetDrawData())) {
        return false;
    }
    host.render(ImGui::GetDrawData(), {0.10f, 0.10f, 0.12f, 1.00f});
    host.present();
    return true;
}

TEST_F(RenderHostTest, AFrameEqualToTheShownOneIsRecognised) {
    auto host = RenderHost::create();
    ASSERT_TRUE(host != nullptr) << SDL_GetError();
    host->show();
    UiContext ui;
    ASSERT_TRUE(host->initUiBackends());
    // The first frames settle the window's size and the library's layout.
    for (int frame = 0; frame < 5; ++frame) {
        drawText(*host, "Idle");
    }
    EXPECT_FALSE(drawText(*host, "Idle"));
    EXPECT_TRUE(drawText(*host, "Signaling..."));
    EXPECT_FALSE(drawText(*host, "Signaling..."));
    // "Idle" was drawn earlier but is no longer on show, so it must count as new: the comparison
    // is with the latest picture, not with past ones.
    EXPECT_TRUE(drawText(*host, "Idle"));
    // A new drawable size is drawn again whatever the frame holds.
    host->resize();
    EXPECT_TRUE(drawText(*host, "Idle"));
    host->shutdownUiBackends();
}

TEST_F(RenderHostTest, AKeystrokeWithinOneBatchIsSeenDownThenUp) {
    auto host = RenderHost::create();
    ASSERT_TRUE(host != nullptr) << SDL_GetError();
    host->show();
    UiContext ui;
    ASSERT_TRUE(host->initUiBackends());
    // Takes the events left from opening the window, so that the counts below cover just the two
    // key events.
    host->pumpEvents();

    SDL_Event event{};
    event.type = SDL_KEYDOWN;
    event.key.windowID = SDL_GetWindowID(host->window());
    event.key.state = SDL_PRESSED;
    event.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
    event.key.keysym.sym = SDLK_BACKSPACE;
    // SDL_PushEvent copies the event and returns 1 on success, so the same struct can be changed
    // and pushed again for the release.
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    event.type = SDL_KEYUP;
    event.key.state = SDL_RELEASED;
    ASSERT_EQ(SDL_PushEvent(&event), 1);

    const int key = SDL_SCANCODE_BACKSPACE;
    host->pumpEvents();
    // One event taken although two were queued: the release is held for the next pump. If both
    // were applied together, the key would already be up before a frame could see it down.
    EXPECT_EQ(host->eventsTaken(), 1);
    EXPECT_TRUE(ImGui::GetIO().KeysDown[key]);
    // The held release is waiting, so the next frame is due at once.
    const auto before = FramePacer::Clock::now();
    // The deadline is ten seconds away, so returning in under five shows that the held release
    // ended the wait.
    host->waitForNextFrame(before + 10s);
    EXPECT_LT(FramePacer::Clock::now() - before, 5s);
    host->pumpEvents();
    EXPECT_EQ(host->eventsTaken(), 1);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[key]);
    host->shutdownUiBackends();
}

TEST_F(RenderHostTest, WaitingForTheNextFrameEndsWhenAnEventArrives) {
    auto host = RenderHost::create();
    ASSERT_TRUE(host != nullptr) << SDL_GetError();
    host->pumpEvents();
    SDL_Event event{};
    // SDL_RegisterEvents returns the largest Uint32 value when no event number is left, which the
    // next check rules out.
    event.type = SDL_RegisterEvents(1);
    ASSERT_NE(event.type, static_cast<Uint32>(-1));
    ASSERT_EQ(SDL_PushEvent(&event), 1);
    const auto before = FramePacer::Clock::now();
    host->waitForNextFrame(before + 10s);
    EXPECT_LT(FramePacer::Clock::now() - before, 5s);
    EXPECT_FALSE(host->pumpEvents());
    // The wait leaves the event that ended it for the next pump, where it is still counted.
    EXPECT_EQ(host->eventsTaken(), 1);
}

TEST(RenderHostNoDisplayTest, NoDisplayMeansNoHost) {
    const char* display = std::getenv("DISPLAY");
    // Copied into a string because the pointer from getenv may not outlive the unsetenv below.
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    // EXPECT rather than ASSERT, so a failure does not return early and DISPLAY is still restored
    // for later tests in this process.
    EXPECT_TRUE(RenderHost::create() == nullptr);
    if (!saved.empty()) {
        setenv("DISPLAY", saved.c_str(), 1);
    }
}

}  // namespace
}  // namespace duetline
