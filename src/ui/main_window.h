#pragma once
// The one window the panels are drawn in: the whole display, with no title bar, border or
// resizing, and a scroll bar when a panel is taller than the display. Inside a Dear ImGui
// frame, on the user-interface thread.

namespace duetline {

void beginMainWindow();
void endMainWindow();

}  // namespace duetline
