#include "call/call_state.h"

#include <cstddef>

namespace duetline {

namespace {

constexpr size_t kStateCount = 6;

// kMayFollow[from][to]. Signaling may go straight to Connected: the host's channel can open
// before its procedure has marked the answer applied. Nothing goes back to Connecting once
// Connected, and nothing leaves CallLost but Ended, so a channel that opens after the loss was
// reported (a connect limit, a refused certificate) cannot show the call Connected again.
constexpr bool kMayFollow[kStateCount][kStateCount] = {
    //            Idle   Signaling Connecting Connected CallLost Ended
    /* Idle */ {true, true, false, false, true, true},
    /* Signaling */ {false, true, true, true, true, true},
    /* Connecting */ {false, false, true, true, true, true},
    /* Connected */ {false, false, false, true, true, true},
    /* CallLost */ {false, false, false, false, true, true},
    /* Ended */ {false, false, false, false, false, true},
};

size_t indexOf(CallState state) {
    return static_cast<size_t>(state);
}

bool known(CallState state) {
    return indexOf(state) < kStateCount;
}

}  // namespace

bool mayFollow(CallState from, CallState to) {
    return known(from) && known(to) && kMayFollow[indexOf(from)][indexOf(to)];
}

bool changeState(std::atomic<CallState>& state, CallState to) {
    CallState seen = state.load();
    while (mayFollow(seen, to)) {
        if (seen == to || state.compare_exchange_weak(seen, to)) {
            return true;
        }
    }
    return false;
}

const char* callStateText(CallState state) {
    switch (state) {
        case CallState::Idle:
            return "Idle";
        case CallState::Signaling:
            return "Signaling...";
        case CallState::Connecting:
            return "Connecting...";
        case CallState::Connected:
            return "Connected";
        case CallState::CallLost:
            return "Call lost";
        case CallState::Ended:
            return "Ended";
    }
    // Reached only by values outside the enumerators.
    return "Unknown";
}

}  // namespace duetline
