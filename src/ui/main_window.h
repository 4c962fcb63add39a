#pragma once
// The window the panels are drawn in: Dear ImGui's own default window ("Debug"), placed over
// the whole display every frame and kept there (not moved, resized or folded away), so nothing
// runs past the program's window; a scroll bar appears when a panel is taller. Call right after
// ImGui::NewFrame, on the user-interface thread.

namespace duetline {

void placeMainWindow();

}  // namespace duetline
