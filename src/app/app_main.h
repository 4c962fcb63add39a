#pragma once
// The program's body: window, renderer and user interface up, settings in, the frame loop
// until the window closes, then everything down again with any call stopped first.

namespace duetline {

class CallController;
class RenderHost;

// The process exit code: 0 after the window was closed, 1 when the window or the renderer
// cannot be set up (no display included).
int runApp();

// Pumps events and draws one panel per frame until the window is closed: at once after
// input, 20 times a second in a connected call, 30 while a call is set up, failed or just
// ended, 4 times a second otherwise, waiting for events in between. A frame equal to the
// shown one is not drawn again.
void runFrameLoop(RenderHost& host, CallController& controller);

}  // namespace duetline
