#pragma once
// Asks the system to run the calling thread ahead of ordinary work, as far as this process may:
// a voice call's audio and packet threads each have a few ms to do their part, and on a busy
// machine a thread that waits its turn behind other programs becomes a gap the listener hears.
// Best effort: where the process has no right to it, nothing changes and the call runs as
// before. Never blocks; call once, at the start of the thread (or its first callback).

namespace duetline {

enum class ThreadPriority {
    // Device callbacks and the send loop: real-time (round-robin, low real-time priority) where
    // allowed.
    Audio,
    Call,  // the set-up thread, and the link threads it starts
};

// True when the priority was raised.
bool raiseThreadPriority(ThreadPriority priority);

}  // namespace duetline
