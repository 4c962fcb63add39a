/*
 * Latches two time points from the states shown to it, each set once and kept until reset(), so
 * the count is only as exact as the calls are frequent.
 */
#include "call/call_timer.h"

namespace duetline {

std::optional<CallTimer::Clock::duration> CallTimer::elapsed(CallState state,
                                                             Clock::time_point now) {
    if (state == CallState::Connected && !startedAt_) {
        startedAt_ = now;
    }
    // A loss before any Connected records nothing, so the result stays empty.
    if (state == CallState::CallLost && startedAt_ && !stoppedAt_) {
        stoppedAt_ = now;
    }
    if (!startedAt_) {
        return std::nullopt;
    }
    return stoppedAt_.value_or(now) - *startedAt_;
}

void CallTimer::reset() {
    startedAt_.reset();
    stoppedAt_.reset();
}

}  // namespace duetline
