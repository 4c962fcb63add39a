/*
 * Reduces a block, interleaved channels pooled, to one level and keeps no state between calls.
 */
#include "audio/level_meter.h"

#include <cmath>

namespace duetline {

float rms(const float* samples, size_t count) {
    // With count 0, the division below would be 0/0 and return NaN.
    if (samples == nullptr || count == 0) {
        return 0.0f;
    }
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double x = samples[i];
        sum += x * x;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

}  // namespace duetline
