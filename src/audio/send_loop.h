#pragma once
// The joiner's send loop: each 20 ms frame of the capture ring is measured, encoded and handed
// on as one audio message as soon as the microphone has finished it (SendPacer says when to
// look), so the loop follows the microphone's clock and keeps no audio waiting in the ring.
// Every frame sent is a whole stretch of the microphone's signal; only a microphone that
// delivers nothing for kMicrophoneStall gets frames completed with silence. While muted, or with
// no microphone delivering, a silence or empty frame goes out every 20 ms.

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
// or has stopped; the loop then ticks every 20 ms until audio arrives again.
// Under full CPU load the sound server was seen to pause a capture stream for up to 130 ms.
inline constexpr std::chrono::milliseconds kMicrophoneStall{250};

// Returns at the first tick that finds `running` false.
void runSendLoop(SendLoopContext& context);

}  // namespace duetline
