#include "platform/ui_context.h"

#include "imgui.h"

namespace duetline {

UiContext::UiContext() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Every control by keyboard: arrows, Space, Enter and Escape through the library's own
    // navigation; Tab through the panels' focus order.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
}

UiContext::~UiContext() {
    ImGui::DestroyContext();
}

}  // namespace duetline
