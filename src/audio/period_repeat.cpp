#include "audio/period_repeat.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_format.h"

namespace duetline {

namespace {

// How alike the last window of the block is to the window `lag` frames before it, from -1 to 1,
// on the two channels' sum; every other frame is enough to find a period.
double likeness(const float* in, size_t frames, size_t lag) {
    const size_t last = frames - kPeriodSearchFrames;
    double both = 0.0;
    double early = 0.0;
    double late = 0.0;
    for (size_t k = 0; k < kPeriodSearchFrames; k += 2) {
        const size_t b = (last + k) * kChannelCount;
        const size_t a = (last - lag + k) * kChannelCount;
        const double x = static_cast<double>(in[a]) + static_cast<double>(in[a + 1]);
        const double y = static_cast<double>(in[b]) + static_cast<double>(in[b + 1]);
        both += x * y;
        early += x * x;
        late += y * y;
    }
    const double scale = std::sqrt(early * late);
    return scale > 0.0 ? both / scale : 0.0;
}

// Below this the block is near silence (-60 dBFS): no repeat can be heard.
constexpr double kQuietMeanSquare = 1e-6;
// A lag whose windows are less alike than this would blend two different sounds.
constexpr double kLeastLikeness = 0.7;

}  // namespace

size_t repeatPeriod(const float* in, size_t frames, float* out, size_t leastFrames) {
    if (frames < kLongestPeriodFrames + kPeriodSearchFrames) {
        return 0;
    }
    double meanSquare = 0.0;
    for (size_t i = 0; i < frames * kChannelCount; i += 8) {
        meanSquare += static_cast<double>(in[i]) * static_cast<double>(in[i]);
    }
    meanSquare /= static_cast<double>(frames * kChannelCount / 8);
    const size_t shortest = std::max(leastFrames, kShortestPeriodFrames);
    if (shortest > kLongestPeriodFrames) {
        return 0;
    }
    size_t lag = shortest;
    double best = -2.0;
    for (size_t candidate = shortest; candidate <= kLongestPeriodFrames; ++candidate) {
        const double value = likeness(in, frames, candidate);
        // A longer lag must do clearly better: the shorter repeat changes less.
        if (value > best + 1e-6) {
            best = value;
            lag = candidate;
        }
    }
    if (best < kLeastLikeness && meanSquare > kQuietMeanSquare) {
        return 0;
    }
    // out = in[0, frames - W), then in[frames - W - lag, frames - lag) blended into
    // in[frames - W, frames) ... written as: the block up to where the repeat starts, the
    // blend, and the block's end once more. With J = frames - W - lag the jump point:
    //   out[0, J + lag)                 = in[0, J + lag)
    //   out[J + lag + k], k in [0, W)   = (1 - w) in[J + lag + k] + w in[J + k]
    //   out[J + lag + W, frames + lag)  = in[J + W, frames)
    const size_t jump = frames - kPeriodSearchFrames - lag;
    std::copy(in, in + (jump + lag) * kChannelCount, out);
    for (size_t k = 0; k < kPeriodSearchFrames; ++k) {
        const float w = static_cast<float>(k + 1) / static_cast<float>(kPeriodSearchFrames + 1);
        for (size_t c = 0; c < kChannelCount; ++c) {
            const float stay = in[(jump + lag + k) * kChannelCount + c];
            const float back = in[(jump + k) * kChannelCount + c];
            out[(jump + lag + k) * kChannelCount + c] = (1.0f - w) * stay + w * back;
        }
    }
    std::copy(in + (jump + kPeriodSearchFrames) * kChannelCount, in + frames * kChannelCount,
              out + (jump + lag + kPeriodSearchFrames) * kChannelCount);
    return lag;
}

}  // namespace duetline
