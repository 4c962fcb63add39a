#pragma once
// The level shown by both meters: the root mean square of a block of samples, full scale 1.0.

#include <cstddef>

namespace duetline {

// 0.0 for an empty block. Sums in double precision; no smoothing or scaling.
float rms(const float* samples, size_t count);

}  // namespace duetline
