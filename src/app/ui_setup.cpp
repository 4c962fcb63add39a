/*
 * Prepares the user interface at start-up: loads the font, sets the style and fills the address
 * field. The functions share no state, and each writes only into the object passed to it. runApp
 * calls the first two between creating the context and starting the backends, and the address step
 * once the configuration is loaded, since it reads the port from there.
 */
#include "app/ui_setup.h"

#include <cstdio>
#include <fstream>
#include <system_error>

#include "imgui.h"

namespace duetline {

bool loadUiFont(ImGuiIO& io, const std::filesystem::path& path) {
    // The library asserts on a file it cannot open, so only a readable file is handed over.
    std::error_code error;
    // The error_code overload reports a failed lookup without throwing. A directory is refused
    // here, as opening one as a stream may succeed.
    if (!std::filesystem::is_regular_file(path, error) || error) {
        return false;
    }
    if (!std::ifstream(path, std::ios::binary).good()) {
        return false;
    }
    return io.Fonts->AddFontFromFileTTF(path.c_str(), kUiFontSize) != nullptr;
}

void applyUiStyle(ImGuiStyle& style) {
    // The preset writes every colour, so it has to run before the table below is applied.
    ImGui::StyleColorsDark(&style);
    style.WindowPadding = ImVec2(16.0f, 12.0f);
    style.WindowRounding = 10.0f;
    style.FramePadding = ImVec2(10.0f, 6.0f);
    style.FrameRounding = 8.0f;
    style.ItemSpacing = ImVec2(8.0f, 8.0f);
    style.ChildRounding = 8.0f;
    style.PopupRounding = 8.0f;
    style.ScrollbarRounding = 8.0f;
    style.GrabRounding = 8.0f;

    // The window's colours, dark blue-grey with blue controls.
    const struct {
        ImGuiCol slot;
        ImVec4 color;
    } kColors[] = {
        {ImGuiCol_WindowBg, ImVec4(0.12f, 0.12f, 0.15f, 1.00f)},
        {ImGuiCol_Border, ImVec4(0.26f, 0.26f, 0.32f, 1.00f)},
        {ImGuiCol_FrameBg, ImVec4(0.18f, 0.18f, 0.22f, 1.00f)},
        {ImGuiCol_FrameBgHovered, ImVec4(0.22f, 0.22f, 0.26f, 1.00f)},
        {ImGuiCol_FrameBgActive, ImVec4(0.24f, 0.24f, 0.28f, 1.00f)},
        {ImGuiCol_Button, ImVec4(0.24f, 0.32f, 0.48f, 1.00f)},
        {ImGuiCol_ButtonHovered, ImVec4(0.28f, 0.38f, 0.56f, 1.00f)},
        {ImGuiCol_ButtonActive, ImVec4(0.20f, 0.28f, 0.42f, 1.00f)},
        {ImGuiCol_Separator, ImVec4(0.30f, 0.30f, 0.36f, 1.00f)},
    };
    ImVec4* colors = style.Colors;
    // Slots missing from the table keep the preset's colour.
    for (const auto& entry : kColors) {
        colors[entry.slot] = entry.color;
    }
    // A chooser's rows are the buttons' blue, a little see-through until held.
    colors[ImGuiCol_Header] = colors[ImGuiCol_Button];
    // w is the alpha; the slot holds a copy, so the button's own entry stays opaque.
    colors[ImGuiCol_Header].w = 0.80f;
    colors[ImGuiCol_HeaderHovered] = colors[ImGuiCol_ButtonHovered];
    colors[ImGuiCol_HeaderHovered].w = 0.90f;
    colors[ImGuiCol_HeaderActive] = colors[ImGuiCol_ButtonActive];
}

void fillAddressInput(CallController& controller) {
    std::snprintf(controller.addressInput.data(), controller.addressInput.size(), "127.0.0.1:%d",
                  static_cast<int>(controller.config.signaling_port));
}

}  // namespace duetline
