#pragma once
// Tab and Shift+Tab through every control of a panel in the order it draws them, with the
// focused one outlined, and Enter (either one) pressing a focused button or checkbox as Space
// does. Dear ImGui 1.86 tabs only between text fields; this takes its place for the panels.
// The order a frame records is kept in the current window's state storage and used by the
// next frame's keys. User-interface thread only, inside a Dear ImGui frame and window.

#include "imgui.h"

namespace duetline {

// First thing in a panel's frame: acts on Tab, Shift+Tab and Enter, and starts recording.
void beginFocusOrder();
// Before or after each control: its ID (ImGui::GetID of its label), in reading order. A text
// field is entered for typing when tabbed to.
void addToFocusOrder(ImGuiID id, bool textField = false);
// Last thing in the panel's frame.
void endFocusOrder();
// `key` went down this frame, or repeats while held (the library's key repeat).
bool keyPressed(ImGuiKey key);

}  // namespace duetline
