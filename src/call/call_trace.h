#pragma once
// An opt-in record of each step of a call, for a user's bug report: with the environment
// variable DUETLINE_TRACE set (to anything but "" or "0"), every step is one line on standard
// error, "duetline trace   1.234 s host: answer applied". Off by default. It never writes a
// secret: no description, token, call code or proof, only what happened and why it failed.

#include <chrono>
#include <string_view>

#include "call/call_state.h"

namespace duetline {

class CallTrace {
public:
    // Reads DUETLINE_TRACE; times count from here.
    static CallTrace fromEnvironment(CallRole role);
    CallTrace(bool enabled, CallRole role);

    bool enabled() const { return enabled_; }
    // Any thread; one whole line per step.
    void step(std::string_view what) const;
    void step(std::string_view what, std::string_view detail) const;

private:
    bool enabled_;
    CallRole role_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace duetline
