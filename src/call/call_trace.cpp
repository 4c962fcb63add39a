/*
 * Writes timestamped lines to standard error; the switch, role and start time are set at
 * construction, so step() only reads members and takes no lock.
 */
#include "call/call_trace.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace duetline {

CallTrace CallTrace::fromEnvironment(CallRole role) {
    const char* setting = std::getenv("DUETLINE_TRACE");
    const bool on =
        setting != nullptr && std::string_view(setting) != "" && std::string_view(setting) != "0";
    return CallTrace(on, role);
}

CallTrace::CallTrace(bool enabled, CallRole role)
    : enabled_(enabled), role_(role), start_(std::chrono::steady_clock::now()) {}

void CallTrace::step(std::string_view what) const {
    step(what, {});
}

void CallTrace::step(std::string_view what, std::string_view detail) const {
    // Checked first, so a disabled trace reads no clock and builds no string.
    if (!enabled_) {
        return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::string line = "duetline trace ";
    char at[32];
    // Padded to seven characters so the columns line up: 1.234 becomes "  1.234 s ", and 12.5
    // becomes " 12.500 s ".
    std::snprintf(at, sizeof at, "%7.3f s ", seconds);
    line += at;
    line += role_ == CallRole::Host ? "host: " : "joiner: ";
    line += what;
    if (!detail.empty()) {
        line += ": ";
        line += detail;
    }
    line += '\n';
    // One write, so lines from several threads never mix.
    std::fputs(line.c_str(), stderr);
}

}  // namespace duetline
