#include "platform/render_host.h"

#include <SDL.h>
#include <SDL_opengl.h>

#include <cstring>

#include "backends/imgui_impl_opengl3.h"
#include "backends/imgui_impl_sdl.h"
#include "imgui.h"

namespace duetline {

namespace {

constexpr auto kPacedFramePeriod = std::chrono::nanoseconds(1000000000 / 60);
constexpr const char* kGlslVersion = "#version 150";

// SDL falls back to drivers that draw into memory when no display can be opened; the window
// would then run unseen (and unpaced), so those count as having no display at all.
bool drawsOnScreen(const char* driver) {
    return driver != nullptr && std::strcmp(driver, "offscreen") != 0 &&
           std::strcmp(driver, "dummy") != 0;
}

// FNV-1a over everything that decides the frame's pixels: the display's placement and every
// vertex, index and draw command. Equal fingerprints draw equal frames.
class Fingerprint {
public:
    void add(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            hash_ = (hash_ ^ bytes[i]) * 0x100000001b3ull;
        }
    }
    template <typename T>
    void addValue(const T& value) {
        add(&value, sizeof value);
    }
    uint64_t value() const { return hash_; }

private:
    uint64_t hash_ = 0xcbf29ce484222325ull;
};

uint64_t fingerprintOf(const ImDrawData& data) {
    Fingerprint print;
    print.addValue(data.DisplayPos);
    print.addValue(data.DisplaySize);
    print.addValue(data.FramebufferScale);
    print.addValue(data.CmdListsCount);
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        print.add(list.VtxBuffer.Data,
                  static_cast<size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        print.add(list.IdxBuffer.Data,
                  static_cast<size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& command : list.CmdBuffer) {
            print.addValue(command.ClipRect);
            print.addValue(command.TextureId);
            print.addValue(command.VtxOffset);
            print.addValue(command.IdxOffset);
            print.addValue(command.ElemCount);
            print.addValue(command.UserCallback);
        }
    }
    return print.value();
}

}  // namespace

std::unique_ptr<RenderHost> RenderHost::create() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        return nullptr;
    }
    if (!drawsOnScreen(SDL_GetCurrentVideoDriver())) {
        SDL_Quit();
        return nullptr;
    }

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);

    // Not resizable: SDL then pins the minimum and maximum size to the client size, so window
    // managers offer no resizing border and no maximise button.
    SDL_Window* window =
        SDL_CreateWindow("Duetline", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kClientWidth,
                         kClientHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window == nullptr) {
        SDL_Quit();
        return nullptr;
    }
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        SDL_DestroyWindow(window);
        SDL_Quit();
        return nullptr;
    }
    if (SDL_GL_MakeCurrent(window, context) != 0) {
        SDL_GL_DeleteContext(context);
        SDL_DestroyWindow(window);
        SDL_Quit();
        return nullptr;
    }

    std::unique_ptr<RenderHost> host(new RenderHost(window, context, kGlslVersion));
    host->vsync_ = SDL_GL_SetSwapInterval(1) == 0;
    host->resize();
    if (!host->targetReady_) {
        return nullptr;
    }
    return host;
}

RenderHost::RenderHost(SDL_Window* window, void* glContext, const char* glslVersion)
    : window_(window),
      glContext_(glContext),
      glslVersion_(glslVersion),
      pacer_(kPacedFramePeriod) {}

RenderHost::~RenderHost() {
    shutdownUiBackends();
    SDL_GL_DeleteContext(glContext_);
    SDL_DestroyWindow(window_);
    SDL_Quit();
}

void RenderHost::show() {
    SDL_ShowWindow(window_);
}

bool RenderHost::initUiBackends() {
    if (backendsReady_) {
        return true;
    }
    if (!ImGui_ImplSDL2_InitForOpenGL(window_, glContext_)) {
        return false;
    }
    if (!ImGui_ImplOpenGL3_Init(glslVersion_)) {
        ImGui_ImplSDL2_Shutdown();
        return false;
    }
    backendsReady_ = true;
    return true;
}

void RenderHost::shutdownUiBackends() {
    if (!backendsReady_) {
        return;
    }
    // The backends keep their state in the context; once it is gone there is nothing left
    // to shut down, and asking would trip the library's checks.
    if (ImGui::GetCurrentContext() == nullptr ||
        ImGui::GetIO().BackendRendererUserData == nullptr) {
        backendsReady_ = false;
        return;
    }
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    backendsReady_ = false;
}

bool RenderHost::pumpEvents() {
    bool quit = false;
    eventsTaken_ = 0;
    // Keys pressed in this batch; a release of one of them is held back for the next batch.
    std::array<SDL_Scancode, 16> pressed{};
    size_t pressedCount = 0;
    SDL_Event event;
    for (;;) {
        if (heldEvent_) {
            event = *heldEvent_;
            heldEvent_.reset();
        } else if (SDL_PollEvent(&event) == 0) {
            break;
        }
        if (event.type == SDL_KEYUP) {
            bool pressedNow = false;
            for (size_t i = 0; i < pressedCount; ++i) {
                pressedNow = pressedNow || pressed[i] == event.key.keysym.scancode;
            }
            if (pressedNow) {
                heldEvent_ = event;
                break;
            }
        } else if (event.type == SDL_KEYDOWN && pressedCount < pressed.size()) {
            pressed[pressedCount++] = event.key.keysym.scancode;
        }
        ++eventsTaken_;
        if (backendsReady_) {
            ImGui_ImplSDL2_ProcessEvent(&event);
        }
        if (event.type == SDL_QUIT) {
            quit = true;
        } else if (event.type == SDL_WINDOWEVENT &&
                   event.window.windowID == SDL_GetWindowID(window_)) {
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    quit = true;
                    break;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                    if ((SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) == 0) {
                        resizePending_ = true;
                    }
                    break;
                case SDL_WINDOWEVENT_RESTORED:
                    resizePending_ = true;
                    break;
                default:
                    break;
            }
        }
    }
    return quit;
}

void RenderHost::resize() {
    resizePending_ = false;
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window_, &width, &height);
    targetReady_ = width > 0 && height > 0 && SDL_GL_MakeCurrent(window_, glContext_) == 0;
    drawableWidth_ = targetReady_ ? width : 0;
    drawableHeight_ = targetReady_ ? height : 0;
    shownFingerprint_.reset();
}

void RenderHost::newFrame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
}

bool RenderHost::showsAlready(const ImDrawData* drawData) const {
    return targetReady_ && drawData != nullptr && shownFingerprint_ &&
           *shownFingerprint_ == fingerprintOf(*drawData);
}

void RenderHost::render(ImDrawData* drawData, const std::array<float, 4>& clearColor) {
    if (!targetReady_) {
        return;
    }
    // An empty frame (no draw data) is never taken as already shown.
    shownFingerprint_ =
        drawData != nullptr ? std::optional<uint64_t>(fingerprintOf(*drawData)) : std::nullopt;
    glViewport(0, 0, drawableWidth_, drawableHeight_);
    glClearColor(clearColor[0], clearColor[1], clearColor[2], clearColor[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    if (drawData != nullptr) {
        ImGui_ImplOpenGL3_RenderDrawData(drawData);
    }
}

void RenderHost::present() {
    if (targetReady_) {
        SDL_GL_SwapWindow(window_);
        presented_ = true;
    }
}

void RenderHost::waitForNextFrame(FramePacer::Clock::time_point latest) {
    // A swap that waited for a vertical blank has paced this frame already; a frame that was
    // not presented (or a display that cannot sync) is paced here.
    const bool swapPaced = vsync_ && presented_;
    presented_ = false;
    const FramePacer::Clock::time_point now = FramePacer::Clock::now();
    const FramePacer::Clock::time_point earliest = swapPaced ? now : pacer_.nextDeadline(now);
    if (!heldEvent_ && latest > earliest) {
        // Whole milliseconds, rounded up, so the loop does not wake just short of `latest`.
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(latest - now);
        // With no event to fill in, the event stays queued for pumpEvents().
        SDL_WaitEventTimeout(nullptr, static_cast<int>(remaining.count()));
    }
    if (!swapPaced) {
        pacer_.waitForNextFrame();
    }
}

}  // namespace duetline
