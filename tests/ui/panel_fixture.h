#pragma once
// The window's two panels drawn headless around a real controller, as the frame loop draws
// them, with no STUN server and a host port nobody serves: calls the clicks start never leave
// the machine.

#include <gtest/gtest.h>

#include <string>

#include "call/call_controller.h"
#include "support/loopback_port.h"
#include "ui/call_panels.h"
#include "ui/headless_ui.h"

namespace duetline::test {

class PanelFixture : public ::testing::Test {
protected:
    PanelFixture() {
        controller.config.signaling_port = unusedLoopbackPort();
        controller.config.stun.clear();
    }
    ~PanelFixture() override { controller.shutdown(); }

    void drawPanel() {
        if (controller.inCall) {
            drawInCallPanel(controller);
        } else {
            drawIdlePanel(controller);
        }
    }
    std::string frame() {
        return ui.frame([this] { drawPanel(); });
    }
    void click(const char* label) {
        const auto at = ui.locate(label, [this] { drawPanel(); });
        ASSERT_TRUE(at.has_value()) << label;
        ui.click(*at, [this] { drawPanel(); });
    }
    // An in-call panel without a session, as a test sets it up by hand.
    void showInCall(CallRole role, CallState state) {
        controller.inCall = true;
        controller.role = role;
        controller.status.state.store(state);
    }

    HeadlessUi ui;
    CallController controller;
};

}  // namespace duetline::test
