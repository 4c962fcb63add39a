#pragma once
// What the tests read and do to a JitterBuffer beyond the receive path's own calls: filing
// without the receive path's checks, and the state those calls leave behind.

#include <cstddef>
#include <cstdint>

#include "audio/jitter_buffer.h"

namespace duetline {

struct JitterBufferProbe {
    static void push(JitterBuffer& buffer, uint16_t seq, uint32_t timestamp, bool marker,
                     const uint8_t* payload, size_t length) {
        buffer.push(seq, timestamp, marker, payload, length);
    }
    static bool started(const JitterBuffer& buffer) { return buffer.started(); }
    static uint16_t nextSeq(const JitterBuffer& buffer) { return buffer.nextSeq(); }
    static int32_t pendingConceal(const JitterBuffer& buffer) { return buffer.pendingConceal(); }
    // Occupied slots: filed and not yet played, expired or evicted.
    static uint64_t depth(const JitterBuffer& buffer) { return buffer.depth(); }
};

}  // namespace duetline
