#include "audio/period_repeat.h"

#include <algorithm>
#include <cmath>

#include "audio/audio_format.h"

namespace duetline {

namespace {

// How alike the window at `early` is to the one `lag` frames after it, from -1 to 1, on the two
// channels' sum; every other frame is enough to find a period.
double likeness(const float* in, size_t earlyStart, size_t lag) {
    double both = 0.0;
    double early = 0.0;
    double late = 0.0;
    for (size_t k = 0; k < kPeriodSearchFrames; k += 2) {
        const size_t a = (earlyStart + k) * kChannelCount;
        const size_t b = (earlyStart + lag + k) * kChannelCount;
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

// The lag between `shortest` and kLongestPeriodFrames at which the window at `early(lag)` is
// most like the one a lag later, and how alike they are. A longer lag must do better: the
// shorter one changes less.
template <typename EarlyStart>
size_t bestLag(const float* in, size_t shortest, EarlyStart early, double& best) {
    size_t lag = shortest;
    best = -2.0;
    for (size_t candidate = shortest; candidate <= kLongestPeriodFrames; ++candidate) {
        const double value = likeness(in, early(candidate), candidate);
        if (value > best + 1e-6) {
            best = value;
            lag = candidate;
        }
    }
    return lag;
}

void blend(const float* stay, const float* into, float* out) {
    for (size_t k = 0; k < kPeriodSearchFrames; ++k) {
        const float w = static_cast<float>(k + 1) / static_cast<float>(kPeriodSearchFrames + 1);
        for (size_t c = 0; c < kChannelCount; ++c) {
            const size_t i = k * kChannelCount + c;
            out[i] = (1.0f - w) * stay[i] + w * into[i];
        }
    }
}

}  // namespace

bool nearSilence(const float* in, size_t frames) {
    double meanSquare = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < frames * kChannelCount; i += 8) {
        meanSquare += static_cast<double>(in[i]) * static_cast<double>(in[i]);
        ++count;
    }
    return count == 0 || meanSquare / static_cast<double>(count) < kQuietMeanSquare;
}

size_t endingPeriod(const float* in, size_t frames, size_t leastFrames) {
    if (frames < kLongestPeriodFrames + kPeriodSearchFrames) {
        return 0;
    }
    const size_t shortest = std::max(leastFrames, kShortestPeriodFrames);
    if (shortest > kLongestPeriodFrames) {
        return 0;
    }
    // The block's last window against the one a lag before it.
    const size_t last = frames - kPeriodSearchFrames;
    double best = 0.0;
    const size_t lag = bestLag(
        in, shortest, [last](size_t l) { return last - l; }, best);
    if (best < kLeastLikeness && !nearSilence(in, frames)) {
        return 0;
    }
    return lag;
}

size_t repeatPeriod(const float* in, size_t frames, float* out, size_t leastFrames) {
    const size_t lag = endingPeriod(in, frames, leastFrames);
    if (lag == 0) {
        return 0;
    }
    const size_t last = frames - kPeriodSearchFrames;
    // With J = last - lag, where the repeat begins:
    //   out[0, J + lag)               = in[0, J + lag)
    //   out[J + lag, J + lag + W)     = in[J + lag, ...) blended into in[J, J + W)
    //   out[J + lag + W, frames + lag) = in[J + W, frames)
    const size_t jump = last - lag;
    std::copy(in, in + last * kChannelCount, out);
    blend(in + last * kChannelCount, in + jump * kChannelCount, out + last * kChannelCount);
    std::copy(in + (jump + kPeriodSearchFrames) * kChannelCount, in + frames * kChannelCount,
              out + (last + kPeriodSearchFrames) * kChannelCount);
    return lag;
}

size_t dropPeriods(const float* in, size_t frames, float* out, size_t mostFrames) {
    if (frames < kLongestPeriodFrames + 2 * kPeriodSearchFrames) {
        return 0;
    }
    const size_t room = std::min(mostFrames, frames - 2 * kPeriodSearchFrames);
    size_t drop = 0;
    if (nearSilence(in, frames)) {
        drop = room;
    } else {
        // The block's first window against the one a lag after it.
        double best = 0.0;
        const size_t lag = bestLag(
            in, kShortestPeriodFrames, [](size_t) { return size_t{0}; }, best);
        if (best < kLeastLikeness || lag > room) {
            return 0;
        }
        // As many periods as fit, the last one found again exactly: a period is rarely a whole
        // number of frames, and the error would add up.
        const size_t periods = room / lag;
        drop = periods * lag;
        double bestAtDrop = likeness(in, 0, drop);
        for (size_t candidate = drop > 2 ? drop - 2 : drop; candidate <= drop + 2; ++candidate) {
            if (candidate > room || candidate == 0) {
                continue;
            }
            const double value = likeness(in, 0, candidate);
            if (value > bestAtDrop) {
                bestAtDrop = value;
                drop = candidate;
            }
        }
        if (bestAtDrop < kLeastLikeness) {
            return 0;
        }
    }
    if (drop == 0) {
        return 0;
    }
    //   out[0, W)               = in[0, W) blended into in[drop, drop + W)
    //   out[W, frames - drop)   = in[drop + W, frames)
    blend(in, in + drop * kChannelCount, out);
    std::copy(in + (drop + kPeriodSearchFrames) * kChannelCount, in + frames * kChannelCount,
              out + kPeriodSearchFrames * kChannelCount);
    return drop;
}

}  // namespace duetline
