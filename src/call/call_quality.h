#pragma once
// The window's call quality line, from the counts in CallStatus sampled once per frame: on the
// host the playout delay and the share of frames concealed or dropped late over the last 10 s,
// on the joiner the bitrate it sends and what waits in the link. User-interface thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "call/call_state.h"
#include "call/call_status.h"

namespace duetline {

class CallQuality {
public:
    using Clock = std::chrono::steady_clock;

    // Forget the last call's samples.
    void reset();
    // Takes a sample at most every 250 ms and keeps the last 10 s.
    void update(Clock::time_point now, const CallStatus& status);
    // For example "Delay 24 ms - concealed 0.5 %, late 0.0 % (last 10 s)" or
    // "Sending 64 kbit/s - nothing queued", as of the latest sample; "" until two samples are
    // 1 s apart.
    std::string text(CallRole role) const;

private:
    struct Sample {
        Clock::time_point at;
        uint64_t played;
        uint64_t concealed;
        uint64_t late;
        uint64_t bytesSent;
        // What the line shows as it stands, kept so that it can still be shown once the call
        // is over and the live values are gone.
        float delayMs;
        uint64_t bytesQueued;
    };
    std::deque<Sample> samples_;
};

}  // namespace duetline
