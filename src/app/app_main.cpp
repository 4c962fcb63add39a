#include "app/app_main.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/ui_setup.h"
#include "audio/audio_device.h"
#include "call/call_controller.h"
#include "config/config_loader.h"
#include "imgui.h"
#include "platform/render_host.h"
#include "platform/ui_context.h"
#include "ui/call_panels.h"
#include "ui/main_window.h"

namespace duetline {

namespace {

using Clock = FramePacer::Clock;

// With DUETLINE_FRAME_LOG naming a file, one line per frame of the loop, for the window
// benchmark: "START_NS END_NS DRAWN EVENTS IN_CALL STATE": steady-clock nanoseconds of the
// frame's start and of the end of its work (its presentation when drawn), whether it was drawn
// (0: equal to the shown frame, or replaced at once by the other panel), the events taken
// before it, whether it drew the in-call panel, and the call state's number after it.
class FrameLog {
public:
    FrameLog() {
        const char* path = std::getenv("DUETLINE_FRAME_LOG");
        if (path != nullptr && *path != '\0') {
            file_ = std::fopen(path, "w");
        }
    }
    ~FrameLog() {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    void add(Clock::time_point start, bool drawn, int events, bool inCall, CallState state) {
        if (file_ == nullptr) {
            return;
        }
        std::fprintf(file_, "%lld %lld %d %d %d %d\n", nanoseconds(start),
                     nanoseconds(Clock::now()), drawn ? 1 : 0, events, inCall ? 1 : 0,
                     static_cast<int>(state));
        // Read while the program runs.
        std::fflush(file_);
    }

private:
    static long long nanoseconds(Clock::time_point at) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    }
    FILE* file_ = nullptr;
};

// The library repeats a held key or button by itself, frame by frame.
bool inputHeld() {
    if (ImGui::IsAnyMouseDown()) {
        return true;
    }
    for (bool down : ImGui::GetIO().KeysDown) {
        if (down) {
            return true;
        }
    }
    return false;
}

// While the in-call panel is up its state, meters and elapsed time change with no event to say
// so; a connected call is followed at the meters' rate, every other state of the panel (and
// the second after it went away) more closely, as those frames are rarely drawn.
FrameSchedule::Pace paceOf(bool inCall, CallState state, bool justLeftCall) {
    if (inCall && state == CallState::Connected) {
        return FrameSchedule::Pace::Meters;
    }
    return inCall || justLeftCall ? FrameSchedule::Pace::Watching : FrameSchedule::Pace::Still;
}

// How long the loop keeps watching after the in-call panel went away, so the end of a
// call is followed as closely as its set-up.
constexpr auto kAfterCallLinger = std::chrono::seconds(1);

}  // namespace

void runFrameLoop(RenderHost& host, CallController& controller) {
    FrameLog log;
    FrameSchedule schedule;
    bool inputSinceWait = false;
    Clock::time_point leftCallAt{};
    for (;;) {
        const Clock::time_point start = Clock::now();
        // Every waiting event is handled first; a close among them ends the loop undrawn.
        if (host.pumpEvents()) {
            return;
        }
        inputSinceWait = inputSinceWait || host.eventsTaken() > 0;
        if (host.resizePending()) {
            host.resize();
        }
        host.newFrame();
        ImGui::NewFrame();
        // startCall and endCall run to completion inside the click's frame.
        const bool panelInCall = controller.inCall;
        placeMainWindow();
        if (panelInCall) {
            drawInCallPanel(controller);
        } else {
            drawIdlePanel(controller);
        }
        ImGui::Render();
        const CallState state = controller.status.state.load();
        if (controller.inCall != panelInCall) {
            // The click that started or ended a call drew the panel it came from; the other
            // panel is drawn at once instead, so the click is answered in this frame's time.
            if (!controller.inCall) {
                leftCallAt = start;
            }
            log.add(start, false, host.eventsTaken(), panelInCall, state);
            continue;
        }
        // A frame that draws what the window already shows is not drawn again, except after
        // events: an exposed or restored window needs its pixels back.
        const bool draw = host.eventsTaken() > 0 || !host.showsAlready(ImGui::GetDrawData());
        if (draw) {
            host.render(ImGui::GetDrawData(), kClearColor);
            host.present();
        }
        log.add(start, draw, host.eventsTaken(), panelInCall, state);
        host.waitForNextFrame(schedule.next(
            start,
            {.input = inputSinceWait,
             .held = inputHeld(),
             .pace = paceOf(controller.inCall, state, start < leftCallAt + kAfterCallLinger)}));
        inputSinceWait = false;
    }
}

int runApp() {
    // Before the renderer or anything else starts a thread.
    AudioDevice::prepareEnvironment();
    // Declared first so it is destroyed last; it is stopped explicitly long before that.
    std::unique_ptr<CallController> controller;

    std::unique_ptr<RenderHost> host = RenderHost::create();
    if (!host) {
        return 1;
    }
    host->show();

    auto ui = std::make_unique<UiContext>();
    ImGuiIO& io = ImGui::GetIO();
    loadUiFont(io, kUiFontPath);
    applyUiStyle(ImGui::GetStyle());
    if (!host->initUiBackends()) {
        ui.reset();
        return 1;
    }

    controller = std::make_unique<CallController>();
    controller->config = loadConfig(configFilePath());
    fillAddressInput(*controller);

    runFrameLoop(*host, *controller);

    // A running call ends while the renderer and the user interface still exist.
    controller->shutdown();
    host->shutdownUiBackends();
    ui.reset();
    host.reset();
    return 0;
}

}  // namespace duetline
