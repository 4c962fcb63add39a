#pragma once
// The joiner's send loop: every 20 ms, on deadlines kept in step with the microphone's clock,
// one frame from the capture ring is measured, encoded and handed on as one audio message (or a
// silence message while muted). A frame the microphone has not finished by its deadline is
// waited for, in short sleeps, so every frame sent is a whole stretch of the microphone's
// signal; only a microphone that delivers nothing for kMicrophoneStall gets frames completed
// with silence.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "audio/audio_encoder.h"
#include "audio/sample_ring.h"

namespace duetline {

struct SendLoopContext {
    using Clock = std::chrono::steady_clock;

    const std::atomic<bool>& running;
    Clock::time_point startTime;  // message timestamps count milliseconds from here
    uint16_t& nextSequence;
    AudioEncoder* encoder;  // may be null: every tick then sends silence
    SampleRing& ring;
    const std::atomic<bool>& muted;  // read every tick
    std::atomic<float>& micLevel;    // written every tick: the frame's RMS, 0 while muted
    // Hands one message to the link; a refused message is dropped, never retried.
    std::function<bool(const uint8_t* data, size_t size)> send;
    // Optional: sees every frame handed to the encoder (kFrameSamplesInterleaved samples), on the
    // loop's thread; tools use it to check what the send path did to the microphone's signal.
    std::function<void(const float* pcm, size_t samples)> frameTap = nullptr;
};

// Waiting longer than this for a microphone that delivers nothing at all means it is absent
// or has stopped; the loop then ticks on its plain deadlines until audio arrives again.
// Under full CPU load the sound server was seen to pause a capture stream for up to 130 ms.
inline constexpr std::chrono::milliseconds kMicrophoneStall{250};

// Returns at the first tick that finds `running` false.
void runSendLoop(SendLoopContext& context);

}  // namespace duetline
