#pragma once
// The two panels of the main window, drawn anew every frame inside a Dear ImGui frame on the
// user-interface thread: the idle panel (host or join a call) and the in-call panel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
// "Connection interrupted - waiting (N s)" for a silence of `interruptedMs`, N rounded to
// the nearest second and at least 1.
std::string interruptedText(uint32_t interruptedMs);
// "Call code: 042 917", shown beside where joiners can reach a host that asks for one.
std::string callCodeText(const std::string& code);
// The line with the words both sides of a connected call show, for their users to compare.
std::string checkWordsText(const std::string& words);
// "Joiners can use: A, B" for the host's "address:port" texts.
std::string joinAddressesText(const std::vector<std::string>& addresses, int32_t port);
// The same text in lines no wider than `width` as `measure` measures them, broken only between
// addresses (an address is never split; one wider than a line has a line to itself); every
// line but the last ends with its comma.
std::vector<std::string> joinAddressLines(const std::vector<std::string>& addresses, int32_t port,
                                          float width,
                                          const std::function<float(const std::string&)>& measure);

}  // namespace duetline
