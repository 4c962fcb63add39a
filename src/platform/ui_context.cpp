/*
 * Ties the Dear ImGui context to this object's lifetime, so UI backends must shut down before it.
 */
#include "platform/ui_context.h"

#include "imgui.h"

namespace duetline {

UiContext::UiContext() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
}

UiContext::~UiContext() {
    ImGui::DestroyContext();
}

}  // namespace duetline
