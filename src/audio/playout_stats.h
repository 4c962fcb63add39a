#pragma once
// What the host's playout reports about itself while a call runs: counts since the call
// started and the delay it currently aims for. Written by the audio and packet threads, read by
// anyone; every member is a lone atomic, so a reader may see one count a frame ahead of another.

#include <atomic>
#include <cstdint>

namespace duetline {

struct PlayoutStats {
    std::atomic<uint64_t> framesPlayed{0};     // 20 ms frames handed to the device
    std::atomic<uint64_t> framesConcealed{0};  // of those, made up by the decoder for a gap
    std::atomic<uint64_t> framesLate{0};       // dropped: too late on arrival or too old to play
    std::atomic<uint64_t> framesCut{0};        // 20 ms worth of audio cut to shorten the delay
    std::atomic<uint64_t> underruns{0};        // refills that found nothing after playing began
    // Spacings between consecutive messages of the joiner's (audio or silence, one every
    // 20 ms when sent evenly), on the host's millisecond clock, and how many of them lay within
    // 20 +- 3 ms: the fewer, the more audio the playout must hold to cover the unevenness.
    std::atomic<uint64_t> spacings{0};
    std::atomic<uint64_t> evenSpacings{0};
    std::atomic<float> targetDelayMs{0.0f};  // audio the playout keeps waiting, in ms
    std::atomic<float> delayMs{0.0f};        // audio waiting behind the device now, in ms

    // Before a call starts, while nothing writes.
    void reset() {
        framesPlayed = 0;
        framesConcealed = 0;
        framesLate = 0;
        framesCut = 0;
        underruns = 0;
        spacings = 0;
        evenSpacings = 0;
        targetDelayMs = 0.0f;
        delayMs = 0.0f;
    }
};

}  // namespace duetline
