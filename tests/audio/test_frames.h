#pragma once
// The audio tests' signal: frame `frameIndex` of a continuous stereo 440 Hz sine of `amplitude`
// (or a full-scale 500 Hz square wave), 20 ms at 48 kHz, interleaved.

#include <cmath>
#include <cstddef>
#include <vector>

#include "audio/audio_format.h"

namespace duetline::test {

inline std::vector<float> testFrame(bool square, size_t frameIndex, float amplitude) {
    std::vector<float> pcm(kFrameSamplesInterleaved);
    for (size_t i = 0; i < kFrameSamplesPerChannel; ++i) {
        const size_t t = frameIndex * kFrameSamplesPerChannel + i;
        const float value =
            square ? ((t / 48) % 2 == 0 ? 1.0f : -1.0f)
                   : amplitude * static_cast<float>(std::sin(2.0 * M_PI * 440.0 *
                                                             static_cast<double>(t) / 48000.0));
        pcm[2 * i] = value;
        pcm[2 * i + 1] = value;
    }
    return pcm;
}

}  // namespace duetline::test
