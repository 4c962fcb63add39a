#pragma once
// The record through which every thread of a call reports to the user interface.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "audio/playout_stats.h"
#include "call/call_state.h"
#include "call/guarded_text.h"

namespace duetline {

struct CallStatus {
    std::atomic<CallState> state{CallState::Idle};
    GuardedText errorText;  // empty: no error
    std::atomic<float> micLevel{0.0f};
    std::atomic<float> receivedLevel{0.0f};
    std::atomic<bool> muted{false};
    PlayoutStats playout;  // the host's receive side
    // The host's call code, when it asks for one (empty otherwise); a fresh one replaces it
    // after a few wrong tries.
    GuardedText callCode;
    // Once connected: three words both sides derive from both certificates, for the two
    // people to compare by voice (check_words.h); empty until then.
    GuardedText checkWords;
    // The host's signaling endpoint accepts joiners: set once it is bound, never cleared.
    std::atomic<bool> listening{false};
    // While Connected: how long the peer has not been heard from, in ms, once that is long
    // enough to tell the user; 0 while it is heard normally.
    std::atomic<uint32_t> interruptedMs{0};
    // A device that went away during the call: the call goes on without it.
    std::atomic<bool> microphoneLost{false};
    std::atomic<bool> speakerLost{false};
    // The joiner's side: bytes of audio messages the link took, and bytes handed to it and
    // not yet passed on to the network (sampled every 100 ms).
    std::atomic<uint64_t> bytesSent{0};
    std::atomic<uint64_t> bytesQueued{0};
};

// A set-up failure: the text first, so a reader that sees CallLost also sees why. An ended
// call keeps its state and text.
inline void reportSetupFailure(CallStatus& status, std::string text) {
    if (!mayFollow(status.state.load(), CallState::CallLost)) {
        return;
    }
    status.errorText.store(std::move(text));
    changeState(status.state, CallState::CallLost);
}

// A link that went down. Never overwrites Ended, which only a stopped session writes.
inline void reportLinkLost(CallStatus& status) {
    changeState(status.state, CallState::CallLost);
}

}  // namespace duetline
