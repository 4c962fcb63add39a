#pragma once
// The in-call panel's elapsed time: it starts the first time the call is seen Connected, and a
// lost call's time stays at what it had reached the first time it was seen lost. A later
// Connected or Connecting (a resume, a further answer) neither restarts nor stops it.

#include <chrono>
#include <optional>

#include "call/call_state.h"

namespace duetline {

class CallTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Every frame, with the state the panel shows: the time counted, or empty before the call
    // was first connected.
    std::optional<Clock::duration> elapsed(CallState state, Clock::time_point now);
    // For a new call or once one ends.
    void reset();
    std::optional<Clock::time_point> startedAt() const { return startedAt_; }

private:
    std::optional<Clock::time_point> startedAt_;
    std::optional<Clock::time_point> stoppedAt_;
};

}  // namespace duetline
