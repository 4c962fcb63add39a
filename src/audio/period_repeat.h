#pragma once
// Lengthens or shortens a block of audio without changing its pitch, to raise or lower the
// playout delay: a stretch of the sound is played once more, or left out, a whole number of
// periods long (the lag at which the sound best matches itself, searched between 2 and 10 ms),
// blended over 5 ms where the two meet, so a voice or a tone carries on at its own pitch and
// phase. Resampling instead would bend the pitch by as much as it changes the length.
// Interleaved stereo float frames at kSampleRateHz; allocates nothing.

#include <cstddef>

namespace duetline {

inline constexpr size_t kPeriodSearchFrames = 240;   // the window compared, 5 ms
inline constexpr size_t kShortestPeriodFrames = 96;  // 2 ms: up to 500 Hz
inline constexpr size_t kLongestPeriodFrames = 480;  // 10 ms: down to 100 Hz

// Writes `frames` frames of `in` lengthened by one period into `out`, which holds at least
// frames + kLongestPeriodFrames frames, and returns the frames added: a period of at least
// `leastFrames` (and kShortestPeriodFrames). Returns 0 and writes nothing when the block has no
// period worth repeating (a noise or a sudden change that a repeat would smear), unless it is
// near silence, where any repeat is inaudible. `frames` must be at least
// kLongestPeriodFrames + kPeriodSearchFrames.
size_t repeatPeriod(const float* in, size_t frames, float* out, size_t leastFrames);

// The period of the sound `in` ends with (its last `frames` frames, at least
// kLongestPeriodFrames + kPeriodSearchFrames): the lag of at least `leastFrames` (and
// kShortestPeriodFrames) at which its last window best matches the one before it. 0 when it has
// no period worth repeating; near silence, where any repeat is inaudible, gives the shortest.
size_t endingPeriod(const float* in, size_t frames, size_t leastFrames);

// Writes `frames` frames of `in` shortened by whole periods, at most `mostFrames` of them, into
// `out`, and returns the frames left out: the block's opening blends into the sound that many
// frames later and plays on from there, ending as `in` ends. Near silence any amount up to
// `mostFrames` goes. Returns 0 and writes nothing when the block has no period, or when a period
// is longer than `mostFrames`. `frames` must be at least kLongestPeriodFrames + 2 x
// kPeriodSearchFrames.
size_t dropPeriods(const float* in, size_t frames, float* out, size_t mostFrames);

// Whether the block is near silence (under -60 dBFS), where a cut or a repeat is inaudible.
bool nearSilence(const float* in, size_t frames);

}  // namespace duetline
