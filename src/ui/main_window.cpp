#include "ui/main_window.h"

#include "imgui.h"

namespace duetline {

namespace {
// The window every frame begins by itself, and the panels draw into.
constexpr const char* kDefaultWindow = "Debug##Default";
}  // namespace

void placeMainWindow() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // Its defaults are 400 x 400 at (60, 60), which runs past the bottom of a 420-pixel window.
    ImGui::SetWindowPos(kDefaultWindow, viewport->WorkPos, ImGuiCond_Always);
    ImGui::SetWindowSize(kDefaultWindow, viewport->WorkSize, ImGuiCond_Always);
    ImGui::SetWindowCollapsed(kDefaultWindow, false, ImGuiCond_Always);
}

}  // namespace duetline
