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
// `text` in lines no wider than `width` as `measure` measures them, broken at spaces only (a
// word wider than a line has a line to itself); runs of spaces count as one.
std::vector<std::string> wrapAtSpaces(const std::string& text, float width,
                                      const std::function<float(const std::string&)>& measure);
// "Joiners can use: A" for the host's "address:port" texts, a row per address, for a panel
// `width` wide as `measure` measures text: the first address on the label's row and each
// further one on a row of its own, drawn `indent` in, under the first; when the label and the
// widest address do not fit side by side, the label has its row alone and every address is drawn
// under it at 0. With no address: "Joiners can use: this computer's address, port N".
struct JoinAddressRows {
    std::vector<std::string> rows;
    float indent = 0.0f;  // of every row but the first
};
JoinAddressRows joinAddressRows(const std::vector<std::string>& addresses, int32_t port,
                                float width,
                                const std::function<float(const std::string&)>& measure);

}  // namespace duetline
