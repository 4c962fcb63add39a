#pragma once
// The joiner's send loop: every 20 ms, on deadlines kept in step with the microphone's clock,
// one frame from the capture ring is measured, encoded and handed on as one audio message (or a
// silence message while muted).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "audio/audio_encoder.h"
#include "audio/sample_ring.h"
#include "call/call_status.h"

namespace duetline {

struct SendLoopContext {
    using Clock = std::chrono::steady_clock;

    const std::atomic<bool>& running;
    Clock::time_point startTime;  // message timestamps count milliseconds from here
    uint16_t& nextSequence;
    AudioEncoder* encoder;  // may be null: every tick then sends silence
    SampleRing& ring;
    CallStatus& status;  // reads `muted`, writes `micLevel`
    // Hands one message to the link; a refused message is dropped, never retried.
    std::function<bool(const uint8_t* data, size_t size)> send;
};

// Returns at the first tick that finds `running` false.
void runSendLoop(SendLoopContext& context);

}  // namespace duetline
