#pragma once
// The two panels of the main window, drawn anew every frame inside a Dear ImGui frame on the
// user-interface thread: the idle panel (host or join a call) and the in-call panel.

#include <chrono>
#include <cstdint>
#include <string>

#include "call/call_controller.h"

namespace duetline {

void drawIdlePanel(CallController& controller);
void drawInCallPanel(CallController& controller);
// As above, with the steady clock's reading for this frame given by the caller.
void drawInCallPanel(CallController& controller, std::chrono::steady_clock::time_point now);

// "Elapsed: MM:SS" for a span in nanoseconds; minutes are not wrapped.
std::string elapsedText(int64_t elapsedNs);
// The fill of a level meter: the level capped at full scale, a NaN level shown empty.
float meterFraction(float level);

}  // namespace duetline
