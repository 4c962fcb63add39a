#include "platform/render_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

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

class RenderHostTest : public ::testing::Test {
protected:
    void SetUp() override {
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
    std::printf("vertical sync %s\n", host->vsync() ? "available" : "unavailable: paced to 60 fps");

    UiContext ui;
    ASSERT_TRUE(host->initUiBackends());
    const auto frames = [&](int count) {
        for (int frame = 0; frame < count; ++frame) {
            EXPECT_FALSE(host->pumpEvents());
            if (host->resizePending()) {
                host->resize();
            }
            host->newFrame();
            ImGui::NewFrame();
            ImGui::TextUnformatted("Duetline");
            ImGui::Render();
            host->render(ImGui::GetDrawData(), {0.10f, 0.10f, 0.12f, 1.00f});
            host->present();
        }
    };
    frames(10);
    EXPECT_FALSE(host->resizePending());

    // A size change made by the system leads to one resize step and drawing goes on.
    SDL_SetWindowSize(host->window(), 400, 300);
    frames(10);
    EXPECT_TRUE(host->targetReady());
    EXPECT_FALSE(host->resizePending());
    SDL_SetWindowSize(host->window(), RenderHost::kClientWidth, RenderHost::kClientHeight);
    frames(5);
    host->shutdownUiBackends();
}

TEST(RenderHostNoDisplayTest, NoDisplayMeansNoHost) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    EXPECT_TRUE(RenderHost::create() == nullptr);
    if (!saved.empty()) {
        setenv("DISPLAY", saved.c_str(), 1);
    }
}

}  // namespace
}  // namespace duetline
