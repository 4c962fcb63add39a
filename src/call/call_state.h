#pragma once
// The call's progress and the two roles a side can take.

#include <atomic>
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

// Whether a session's state may go from `from` to `to` (the table in call_state.cpp). A call
// only moves forward: CallLost gives way only to Ended (the session stopped), and Ended to
// nothing. Staying where it is counts as allowed.
bool mayFollow(CallState from, CallState to);

// The one way a session's state changes, from any thread: moves to `to` when the table allows
// it from the state it finds, atomically. True when the state is `to` afterwards. A new call
// starts from Idle in a fresh status (CallController::startCall), not by a change.
bool changeState(std::atomic<CallState>& state, CallState to);

}  // namespace duetline
