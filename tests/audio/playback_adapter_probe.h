#pragma once
// What the tests read of a PlaybackAdapter beyond what the call reports: its own counts, its
// decoder and its receive queue.

#include <cstdint>

#include "audio/jitter_buffer.h"
#include "audio/playback_adapter.h"

namespace duetline {

struct PlaybackAdapterProbe {
    static uint64_t receivedCount(const PlaybackAdapter& a) { return a.receivedCount(); }
    static uint64_t cutFrames(const PlaybackAdapter& a) { return a.cutFrames(); }
    static uint64_t stretchedFrames(const PlaybackAdapter& a) { return a.stretchedFrames(); }
    static uint64_t concealedFrames(const PlaybackAdapter& a) { return a.concealedFrames(); }
    static bool hasDecoder(const PlaybackAdapter& a) { return a.hasDecoder(); }
    static const JitterBuffer& jitterBuffer(const PlaybackAdapter& a) { return a.jitterBuffer(); }
};

}  // namespace duetline
