#pragma once
// The look of the program's user interface and the start values of its fields, made once at
// start-up after the Dear ImGui context exists.

#include <array>
#include <filesystem>

#include "call/call_controller.h"

struct ImGuiIO;
struct ImGuiStyle;

namespace duetline {

inline constexpr const char* kUiFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr float kUiFontSize = 20.0f;
// Behind the user interface.
inline constexpr std::array<float, 4> kClearColor{0.10f, 0.10f, 0.12f, 1.00f};

// Adds the font at `path` as the first (and so the default) font; false, with nothing added,
// when the file cannot be read, which leaves the library's built-in font.
bool loadUiFont(ImGuiIO& io, const std::filesystem::path& path);

// The dark preset with the program's spacing, rounding and colours.
void applyUiStyle(ImGuiStyle& style);

// "127.0.0.1:" and the configured signaling port, cut to the field's buffer.
void fillAddressInput(CallController& controller);

}  // namespace duetline
