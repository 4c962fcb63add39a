#include "app/app_main.h"

#include <memory>

#include "app/ui_setup.h"
#include "call/call_controller.h"
#include "config/config_loader.h"
#include "imgui.h"
#include "platform/render_host.h"
#include "platform/ui_context.h"
#include "ui/call_panels.h"

namespace duetline {

void runFrameLoop(RenderHost& host, CallController& controller) {
    for (;;) {
        // Every waiting event is handled first; a close among them ends the loop undrawn.
        if (host.pumpEvents()) {
            return;
        }
        if (host.resizePending()) {
            host.resize();
        }
        host.newFrame();
        ImGui::NewFrame();
        // startCall and endCall run to completion inside the click's frame.
        if (controller.inCall) {
            drawInCallPanel(controller);
        } else {
            drawIdlePanel(controller);
        }
        ImGui::Render();
        host.render(ImGui::GetDrawData(), kClearColor);
        host.present();
    }
}

int runApp() {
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
