/*
 * Maps each call state to a string literal, so the returned pointer stays valid for the whole run
 * and is not freed.
 */
#include "call/call_state.h"

namespace duetline {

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
