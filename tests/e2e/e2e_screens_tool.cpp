// Draws the program's window in each state the README shows, into PNG files: the real window,
// renderer, font, style and panels, each state reached as the panel tests reach it (a call's
// status set by hand where staging it would need a second network), except where the real
// thing is quick: a refused address, a host nobody listens at, a chooser opened by keyboard.
// Run under a display and a sound server (scripts/screens.sh).
// Usage: e2e_screens_tool OUT_DIR

#include <SDL.h>
#include <SDL_opengl.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_setup.h"
#include "call/call_controller.h"
#include "imgui.h"
#include "platform/render_host.h"
#include "platform/ui_context.h"
#include "signaling/signaling_limits.h"
#include "support/loopback_port.h"
#include "ui/call_panels.h"
#include "ui/main_window.h"

namespace {

using duetline::CallController;
using duetline::CallRole;
using duetline::CallState;
using duetline::RenderHost;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Screens {
public:
    Screens(RenderHost& host, std::filesystem::path out) : host_(host), out_(std::move(out)) {}

    // One frame of the window as the frame loop draws it, at the panel clock `now`.
    void frame(CallController& controller, Clock::time_point now) {
        host_.pumpEvents();
        host_.newFrame();
        ImGui::NewFrame();
        duetline::placeMainWindow();
        if (controller.inCall) {
            duetline::drawInCallPanel(controller, now);
        } else {
            duetline::drawIdlePanel(controller);
        }
        ImGui::Render();
        host_.render(ImGui::GetDrawData(), duetline::kClearColor);
    }

    // A few frames (the library settles its layout over two), then the pixels into `name`.
    bool shoot(CallController& controller, Clock::time_point now, const char* name) {
        for (int i = 0; i < 3; ++i) {
            frame(controller, now);
            if (i < 2) {
                host_.present();
            }
        }
        const bool saved = save(out_ / name);
        host_.present();
        std::printf("%s %s\n", saved ? "wrote" : "FAILED", (out_ / name).c_str());
        return saved;
    }

    // A key pressed and released through the window's own event queue, as a user types it.
    void key(CallController& controller, SDL_Scancode code) {
        for (const Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
            SDL_Event event{};
            event.type = type;
            event.key.keysym.scancode = code;
            event.key.keysym.sym = SDL_GetKeyFromScancode(code);
            event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
            SDL_PushEvent(&event);
            for (int i = 0; i < 2; ++i) {
                frame(controller, Clock::now());
                host_.present();
            }
        }
    }

private:
    bool save(const std::filesystem::path& path) const {
        constexpr int kWidth = RenderHost::kClientWidth;
        constexpr int kHeight = RenderHost::kClientHeight;
        std::vector<unsigned char> pixels(static_cast<size_t>(kWidth * kHeight * 3));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
        // OpenGL's rows run upwards.
        stbi_flip_vertically_on_write(1);
        return stbi_write_png(path.c_str(), kWidth, kHeight, 3, pixels.data(), kWidth * 3) != 0;
    }

    RenderHost& host_;
    std::filesystem::path out_;
};

// A call panel without a session, connected `seconds` before `now`.
void showInCall(CallController& controller, CallRole role, CallState state, Clock::time_point now,
                std::chrono::seconds seconds) {
    controller.inCall = true;
    controller.role = role;
    controller.status.state.store(state);
    controller.timer.reset();
    if (seconds.count() > 0) {
        controller.timer.elapsed(CallState::Connected, now - seconds);
    }
}

// Ten seconds of a call's counters, sampled by the panel as it goes: the host's playout
// (frames played, concealed and late, and its delay) or the joiner's sending.
void runCall(Screens& screens, CallController& controller, Clock::time_point& now,
             const std::function<void()>& everyQuarterSecond) {
    for (int i = 0; i < 44; ++i) {
        everyQuarterSecond();
        screens.frame(controller, now);
        now += 250ms;
    }
}

void addPlayout(CallController& controller, uint64_t played, uint64_t concealed, float delayMs) {
    auto& playout = controller.status.playout;
    playout.framesPlayed.fetch_add(played);
    playout.framesConcealed.fetch_add(concealed);
    playout.delayMs.store(delayMs);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: e2e_screens_tool OUT_DIR\n");
        return 2;
    }
    std::unique_ptr<RenderHost> host = RenderHost::create();
    if (!host) {
        std::fprintf(stderr, "no window: is there a display?\n");
        return 1;
    }
    duetline::UiContext context;
    if (!duetline::loadUiFont(ImGui::GetIO(), duetline::kUiFontPath)) {
        std::fprintf(stderr, "the program's font is missing: %s\n", duetline::kUiFontPath);
        return 1;
    }
    duetline::applyUiStyle(ImGui::GetStyle());
    if (!host->initUiBackends()) {
        return 1;
    }
    host->show();
    Screens screens(*host, argv[1]);
    bool ok = true;
    const auto fresh = [](CallController& controller) {
        controller.config.signaling_port = 8080;
        controller.config.stun.clear();
        duetline::fillAddressInput(controller);
    };
    Clock::time_point now = Clock::now();

    {  // The host listening: the addresses of the network it runs in.
        CallController controller;
        fresh(controller);
        showInCall(controller, CallRole::Host, CallState::Signaling, now, 0s);
        controller.peerLabel = "0.0.0.0";
        controller.status.listening.store(true);
        ok &= screens.shoot(controller, now, "08-host-joiners-can-use.png");
    }
    {  // Text that cannot be an address, refused by the real controller.
        CallController controller;
        fresh(controller);
        std::snprintf(controller.addressInput.data(), controller.addressInput.size(), "abc");
        controller.startCall(false, "abc");
        ok &= screens.shoot(controller, now, "09-join-not-an-address.png");
    }
    {  // A real join of a port nobody listens at.
        CallController controller;
        fresh(controller);
        const std::string address =
            "127.0.0.1:" + std::to_string(duetline::test::unusedLoopbackPort());
        std::snprintf(controller.addressInput.data(), controller.addressInput.size(), "%s",
                      address.c_str());
        controller.startCall(false, address);
        const Clock::time_point until = Clock::now() + 10s;
        while (controller.status.state.load() != CallState::CallLost && Clock::now() < until) {
            screens.frame(controller, Clock::now());
            host->present();
        }
        ok &= screens.shoot(controller, Clock::now(), "10-join-no-host-listening.png");
        controller.shutdown();
    }
    {  // The words a joiner's procedure shows when the host is in a call already.
        CallController controller;
        fresh(controller);
        showInCall(controller, CallRole::Joiner, CallState::CallLost, now, 0s);
        controller.status.errorText.store(std::string("no offer from host: ") +
                                          duetline::kHostBusyReason);
        ok &= screens.shoot(controller, now, "11-join-host-busy.png");
    }
    {  // An outage 10 s into a call, 4 s long so far; then the quality after it.
        CallController controller;
        fresh(controller);
        now = Clock::now();
        showInCall(controller, CallRole::Host, CallState::Connected, now, 0s);
        controller.peerLabel = "192.168.1.31:57894";
        controller.status.receivedLevel.store(0.32f);
        controller.status.checkWords.store("crystal buffalo mammoth");
        runCall(screens, controller, now, [&] { addPlayout(controller, 12, 0, 11.0f); });
        controller.status.receivedLevel.store(0.0f);
        controller.status.interruptedMs.store(4000);
        addPlayout(controller, 3, 3, 0.0f);  // 60 ms concealed, then silence
        for (int i = 0; i < 16; ++i) {       // nothing arrives: no frame is played
            screens.frame(controller, now);
            now += 250ms;
        }
        ok &= screens.shoot(controller, now, "12-host-interrupted.png");
        controller.status.interruptedMs.store(0);
        controller.status.receivedLevel.store(0.30f);
        runCall(screens, controller, now, [&] { addPlayout(controller, 12, 0, 11.0f); });
        ok &= screens.shoot(controller, now, "13-host-quality.png");
    }
    {  // A joiner sending 33 kbit/s, nothing queued; then the call lost 17 s in.
        CallController controller;
        fresh(controller);
        now = Clock::now();
        showInCall(controller, CallRole::Joiner, CallState::Connected, now, 0s);
        controller.status.micLevel.store(0.41f);
        controller.status.checkWords.store("crystal buffalo mammoth");
        runCall(screens, controller, now, [&] { controller.status.bytesSent.fetch_add(1031); });
        ok &= screens.shoot(controller, now, "14-joiner-quality.png");
        runCall(screens, controller, now, [&] { controller.status.bytesSent.fetch_add(1031); });
        controller.status.state.store(CallState::CallLost);
        ok &= screens.shoot(controller, now, "15-joiner-call-lost.png");
    }
    {  // The microphone chooser opened by keyboard: Tab to it (past Host call, the address,
       // Join and the call code), Space.
        CallController controller;
        fresh(controller);
        // The first Tab only gives the window the keyboard.
        for (int i = 0; i < 6; ++i) {
            screens.key(controller, SDL_SCANCODE_TAB);
        }
        screens.key(controller, SDL_SCANCODE_SPACE);
        ok &= screens.shoot(controller, Clock::now(), "16-device-choosers.png");
    }
    {  // The microphone unplugged 2 s into a call.
        CallController controller;
        fresh(controller);
        now = Clock::now();
        showInCall(controller, CallRole::Joiner, CallState::Connected, now, 2s);
        controller.status.micLevel.store(0.0f);
        controller.status.microphoneLost.store(true);
        ok &= screens.shoot(controller, now, "17-microphone-lost.png");
    }
    host->shutdownUiBackends();
    return ok ? 0 : 1;
}
