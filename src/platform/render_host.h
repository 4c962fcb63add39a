#pragma once
// The program's one window and the OpenGL context that presents the user interface in it:
// a fixed 560 by 420 client area titled "Duetline", drawn through Dear ImGui's SDL2 and
// OpenGL3 backends. Used only from the main thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <SDL_events.h>

#include "platform/frame_pacer.h"

struct SDL_Window;
struct ImDrawData;

namespace duetline {

class RenderHost {
public:
    static constexpr int kClientWidth = 560;
    static constexpr int kClientHeight = 420;

    // The window (hidden until show()) and its GL context; nullptr when either cannot be set
    // up, including when there is no display: drivers that draw only into memory are refused.
    static std::unique_ptr<RenderHost> create();
    ~RenderHost();
    RenderHost(const RenderHost&) = delete;
    RenderHost& operator=(const RenderHost&) = delete;

    void show();

    // Binds the backends to the current Dear ImGui context; false when either refuses.
    bool initUiBackends();
    // Before the Dear ImGui context is destroyed. Does nothing when not initialised.
    void shutdownUiBackends();

    // Takes every waiting event without blocking and hands it to the backend; true when the
    // window was closed (or the process asked to quit) by one of them. The backend samples
    // keys once a frame, so the release of a key pressed in the same batch waits for the
    // next call: a keystroke shorter than a frame is not lost.
    bool pumpEvents();
    // How many events the last pumpEvents() took (window events included).
    int eventsTaken() const { return eventsTaken_; }
    bool resizePending() const { return resizePending_; }
    // Re-reads the window's drawable size after a size change. When the target cannot be
    // used, drawing is skipped until a later resize succeeds.
    void resize();
    bool targetReady() const { return targetReady_; }

    // The backends' share of a new user-interface frame; ImGui::NewFrame follows.
    void newFrame();
    // True when `drawData` would draw exactly what the last render() drew on this target, so
    // the window already shows it.
    bool showsAlready(const ImDrawData* drawData) const;
    // Clears to `clearColor` and draws the frame, when the target is usable.
    void render(ImDrawData* drawData, const std::array<float, 4>& clearColor);
    // Shows the frame; may wait for a vertical blank.
    void present();
    // Returns as soon as an event is waiting, or at `latest`, but never before the cap allows
    // the next frame (the vertical blank a presented frame waited for, or else 60 frames per
    // second), so the loop never spins.
    void waitForNextFrame(FramePacer::Clock::time_point latest);

    SDL_Window* window() const { return window_; }

private:
    RenderHost(SDL_Window* window, void* glContext, const char* glslVersion);

    SDL_Window* window_;
    void* glContext_;
    const char* glslVersion_;
    bool vsync_ = false;
    bool backendsReady_ = false;
    bool resizePending_ = false;
    bool targetReady_ = false;
    int drawableWidth_ = 0;
    int drawableHeight_ = 0;
    int eventsTaken_ = 0;
    bool presented_ = false;  // since the last waitForNextFrame()
    std::optional<SDL_Event> heldEvent_;
    std::optional<uint64_t> shownFingerprint_;
    FramePacer pacer_;
};

}  // namespace duetline
