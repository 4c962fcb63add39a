/*
 * Turns the samples left over after one frame into the time to look for the next.
 */
#include "audio/send_pacer.h"

#include <algorithm>

#include "audio/audio_format.h"

namespace duetline {

SendPacer::Clock::time_point SendPacer::afterFrame(Clock::time_point readAt, bool waited,
                                                   size_t left) const {
    if (left >= kFrameSamplesInterleaved) {
        return readAt;  // behind the microphone: catch up at once
    }
    const auto missing = std::chrono::microseconds(static_cast<int64_t>(
        static_cast<double>(kFrameSamplesInterleaved - left) / kInterleavedSamplesPerMicrosecond));
    // With an empty ring a whole 20 ms is missing: look after 19 ms if the loop waited, 18 ms if
    // not.
    const auto next =
        readAt + missing - kLead - (waited ? std::chrono::microseconds(0) : kSearchStep);
    // With less missing than is subtracted, next would fall before readAt.
    return std::max(next, readAt);
}

}  // namespace duetline
