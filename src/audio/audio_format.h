#pragma once
// The one audio format of a call, end to end: microphone, Opus frames on the link, speaker.
// A "frame" here is one 20 ms Opus frame; sample counts say whether they count per channel
// (one per instant, what SDL and Opus call a frame) or interleaved (all channels).

#include <cstddef>
#include <cstdint>

namespace duetline {

inline constexpr int32_t kSampleRateHz = 48000;
inline constexpr size_t kChannelCount = 2;  // interleaved left, right
inline constexpr int32_t kFrameMs = 20;
// 960: samples per channel in one frame.
inline constexpr size_t kFrameSamplesPerChannel = kSampleRateHz / 1000 * kFrameMs;
// 1920: interleaved samples in one frame.
inline constexpr size_t kFrameSamplesInterleaved = kFrameSamplesPerChannel * kChannelCount;
// 0.096: interleaved samples a device delivers per microsecond.
inline constexpr double kInterleavedSamplesPerMicrosecond =
    kSampleRateHz * static_cast<double>(kChannelCount) / 1e6;

}  // namespace duetline
