// Every state of both panels fits the 560 x 420 window: nothing is drawn past its right edge,
// and a panel taller than the window gets a scroll bar instead of running off the bottom.
// Read from the frame itself, in the window the program places (ui/main_window.h).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "ui/panel_fixture.h"

namespace duetline {
namespace {

struct Extent {
    float rightmost;  // the right edge of the widest item drawn
    float limit;      // the right edge of the window's working area
    bool overflowsDown;
    bool scrolls;
    bool insideDisplay;  // the window itself, within the 560 x 420 display
};

class LayoutTest : public test::PanelFixture {
protected:
    Extent measure() {
        Extent extent{};
        // Two frames: the window sizes its scroll bar from the frame before.
        for (int i = 0; i < 2; ++i) {
            ui.frame([&] {
                drawPanel();
                const ImGuiWindow* window = ImGui::GetCurrentWindow();
                extent.rightmost = window->DC.CursorMaxPos.x;
                extent.limit = window->WorkRect.Max.x;
                extent.overflowsDown = window->DC.CursorMaxPos.y > window->InnerRect.Max.y;
                extent.scrolls = window->ScrollbarY;
                const ImVec2 display = ImGui::GetIO().DisplaySize;
                extent.insideDisplay = window->Pos.x >= 0.0f && window->Pos.y >= 0.0f &&
                                       window->Pos.x + window->Size.x <= display.x &&
                                       window->Pos.y + window->Size.y <= display.y;
            });
        }
        return extent;
    }

    void expectFits(const std::string& state) {
        SCOPED_TRACE(state);
        const Extent extent = measure();
        EXPECT_TRUE(extent.insideDisplay) << "the window runs past the display";
        EXPECT_LE(extent.rightmost, extent.limit + 0.5f) << "drawn past the right edge";
        if (extent.overflowsDown) {
            EXPECT_TRUE(extent.scrolls) << "runs past the bottom with no scroll bar";
        }
    }
};

TEST_F(LayoutTest, EveryStateFitsTheWindow) {
    expectFits("idle");
    controller.status.errorText.store(
        "signaling connect failed: host name lookup failed: no answer from the name server");
    expectFits("idle with a failure");
    controller.status.errorText.store("");

    showInCall(CallRole::Host, CallState::Signaling);
    controller.status.listening.store(true);
    controller.status.callCode.store("042917");
    expectFits("host waiting");
    for (CallState state : {CallState::Connecting, CallState::Connected, CallState::CallLost}) {
        controller.status.state.store(state);
        controller.status.checkWords.store("crystal buffalo mammoth");
        controller.status.interruptedMs.store(state == CallState::Connected ? 4000 : 0);
        expectFits(std::string("host ") + callStateText(state));
    }
    controller.role = CallRole::Joiner;
    for (CallState state : {CallState::Signaling, CallState::Connected, CallState::CallLost}) {
        controller.status.state.store(state);
        controller.status.errorText.store(
            state == CallState::CallLost
                ? "connection not established: no path between the two networks (a TURN relay "
                  "is needed)"
                : "");
        expectFits(std::string("joiner ") + callStateText(state));
    }
    controller.inCall = false;
}

}  // namespace
}  // namespace duetline
