// Prints, as JSON, where the program's panels put their widgets in the 560 by 420 window:
// the centres of the buttons and fields the end-to-end driver clicks, the boxes of the level
// bars it reads back from screenshots, and the glyph columns of every state text. Worked out
// without a window, from the same font and style the program uses.

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "app/ui_setup.h"
#include "call/call_controller.h"
#include "call/call_state.h"
#include "imgui.h"
#include "support/glyph_columns.h"
#include "ui/call_panels.h"
#include "ui/headless_ui.h"

namespace {

using duetline::CallController;
using duetline::CallRole;

constexpr int kWindowWidth = 560;

struct Box {
    float x0 = 1e9f;
    float y0 = 1e9f;
    float x1 = -1e9f;
    float y1 = -1e9f;
    bool empty() const { return x1 < x0; }
    void add(ImVec2 p) {
        x0 = std::fmin(x0, p.x);
        y0 = std::fmin(y0, p.y);
        x1 = std::fmax(x1, p.x);
        y1 = std::fmax(y1, p.y);
    }
};

// The box of every vertex drawn in `colour` in the last rendered frame.
Box verticesOfColour(ImU32 colour) {
    Box box;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int list = 0; data != nullptr && list < data->CmdListsCount; ++list) {
        for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) {
            if (vertex.col == colour) {
                box.add(vertex.pos);
            }
        }
    }
    return box;
}

// The columns as a string of '0' and '1', one per pixel of the window's width.
std::string columnText(const std::string& text, float left) {
    std::string columns;
    for (bool covered : duetline::test::glyphColumns(text, left, kWindowWidth)) {
        columns += covered ? '1' : '0';
    }
    return columns;
}

void printPoint(const char* name, const std::optional<ImVec2>& at) {
    if (at) {
        std::printf("  \"%s\": [%d, %d],\n", name, static_cast<int>(at->x),
                    static_cast<int>(at->y));
    } else {
        std::printf("  \"%s\": null,\n", name);
    }
}

void printBox(const char* name, const Box& box) {
    std::printf("  \"%s\": [%d, %d, %d, %d],\n", name, static_cast<int>(std::floor(box.x0)),
                static_cast<int>(std::floor(box.y0)), static_cast<int>(std::ceil(box.x1)),
                static_cast<int>(std::ceil(box.y1)));
}

}  // namespace

int main() {
    duetline::test::HeadlessUi ui([] {
        duetline::loadUiFont(ImGui::GetIO(), duetline::kUiFontPath);
        duetline::applyUiStyle(ImGui::GetStyle());
    });
    CallController controller;
    const ImU32 barColour = ImGui::GetColorU32(ImGuiCol_PlotHistogram);

    std::printf("{\n");
    const auto idle = [&] { drawIdlePanel(controller); };
    printPoint("host_call", ui.locate("Host call", idle));
    printPoint("address", ui.locate("##address", idle));
    printPoint("join", ui.locate("Join", idle));

    controller.inCall = true;
    controller.role = CallRole::Host;
    controller.peerLabel = "0.0.0.0";
    controller.status.receivedLevel.store(1.0f);
    const auto host = [&] { drawInCallPanel(controller); };
    printPoint("host_end_call", ui.locate("End call", host));
    ui.frame(host);
    printBox("host_level_bar", verticesOfColour(barColour));

    controller.role = CallRole::Joiner;
    controller.status.micLevel.store(1.0f);
    const auto joiner = [&] { drawInCallPanel(controller); };
    printPoint("mute", ui.locate("Mute", joiner));
    printPoint("joiner_end_call", ui.locate("End call", joiner));
    ui.frame(joiner);
    printBox("joiner_level_bar", verticesOfColour(barColour));

    // The state line: "Duetline" then, one item spacing on, "| " and the state's text.
    float stateLeft = 0.0f;
    float lineTop = 0.0f;
    ui.frame([&] {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        lineTop = origin.y;
        stateLeft = origin.x + ImGui::CalcTextSize("Duetline").x + ImGui::GetStyle().ItemSpacing.x;
    });
    std::printf("  \"state_line\": [%d, %d, %d],\n", static_cast<int>(stateLeft),
                static_cast<int>(lineTop),
                static_cast<int>(std::ceil(lineTop + ImGui::GetTextLineHeight())));
    std::printf("  \"state_columns\": {\n");
    for (int value = 0; value <= 6; ++value) {
        const std::string text = duetline::callStateText(static_cast<duetline::CallState>(value));
        std::printf("    \"%s\": \"%s\"%s\n", text.c_str(),
                    columnText("| " + text, stateLeft).c_str(), value < 6 ? "," : "");
    }
    std::printf("  }\n}\n");
    return 0;
}
