#pragma once
// The program's body: window, renderer and user interface up, settings in, the frame loop
// until the window closes, then everything down again with any call stopped first.

namespace duetline {

class CallController;
class RenderHost;

// The process exit code: 0 after the window was closed, 1 when the window or the renderer
// cannot be set up (no display included).
int runApp();

// Pumps events and draws one panel per frame until the window is closed.
void runFrameLoop(RenderHost& host, CallController& controller);

}  // namespace duetline
