#pragma once
// The call's progress and the two roles a side can take.

#include <cstdint>

namespace duetline {

enum class CallState : int32_t {
    Idle = 0,
    Signaling = 1,
    Connecting = 2,
    Connected = 3,
    CallLost = 4,
    Ended = 5,
};

enum class CallRole : int32_t {
    Host = 0,    // receives and plays
    Joiner = 1,  // captures and sends
};

// The text the in-call panel shows for a state; "Unknown" for a value no writer produces.
const char* callStateText(CallState state);

}  // namespace duetline
