#include "audio/jitter_buffer.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace duetline {

namespace {

// Numbers wrap from 65535 to 0: "ahead" and "behind" are the sign of the 16-bit difference.
int16_t seqDiff(uint16_t seq, uint16_t reference) {
    return static_cast<int16_t>(static_cast<uint16_t>(seq - reference));
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

JitterBuffer::JitterBuffer(size_t slotCount) : slots_(std::max<size_t>(slotCount, 1)) {
    for (JitterSlot& slot : slots_) {
        std::memset(&slot, 0, sizeof(slot));
    }
}

void JitterBuffer::lockWriter() const {
    unsigned spins = 0;
    while (busy_.test_and_set(std::memory_order_acquire)) {
        // The holder is the audio thread inside one pop, which waits on nothing.
        while (busy_.test(std::memory_order_relaxed)) {
            if (++spins % 64 == 0) {
                std::this_thread::yield();
            } else {
                cpuRelax();
            }
        }
    }
}

// Never yields or sleeps: the audio thread spins for the length of one push at most.
bool JitterBuffer::lockReader() const {
    if (!busy_.test_and_set(std::memory_order_acquire)) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + kReaderSpinLimit;
    do {
        cpuRelax();
        if (!busy_.test(std::memory_order_relaxed) &&
            !busy_.test_and_set(std::memory_order_acquire)) {
            return true;
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void JitterBuffer::unlock() const {
    busy_.clear(std::memory_order_release);
}

void JitterBuffer::push(uint16_t seq, uint32_t timestamp, bool marker, const uint8_t* payload,
                        size_t length) {
    lockWriter();
    pushLocked(seq, timestamp, marker, payload, length);
    unlock();
}

bool JitterBuffer::fileAudio(uint16_t seq, uint32_t timestamp, const uint8_t* payload,
                             size_t length) {
    lockWriter();
    if (!started_) {
        nextSeq_ = seq;
        started_ = true;
    }
    // Behind: its turn has passed. Equal or ahead is filed.
    const bool due = seqDiff(seq, nextSeq_) >= 0;
    if (due) {
        pushLocked(seq, timestamp, false, payload, length);
    }
    unlock();
    return due;
}

void JitterBuffer::fileSilence() {
    lockWriter();
    if (!started_) {
        nextSeq_ = 0;
        started_ = true;
    }
    pushLocked(nextSeq_, 0, true, nullptr, 0);
    unlock();
}

void JitterBuffer::freeSlot(JitterSlot& slot) {
    slot.occupied = false;
    depth_.fetch_sub(1);
}

void JitterBuffer::pushLocked(uint16_t seq, uint32_t timestamp, bool marker, const uint8_t* payload,
                              size_t length) {
    if (marker || payload == nullptr) {
        length = 0;
    }
    if (length > kSlotCapacity) {
        return;
    }
    JitterSlot& slot = slots_[seq % slots_.size()];
    if (!slot.occupied) {
        depth_.fetch_add(1);
    }
    // Whatever the slot held, whatever its number, is overwritten with no other accounting.
    slot.seq = seq;
    slot.occupied = true;
    slot.timestamp = timestamp;
    slot.marker = marker;
    slot.length = static_cast<uint16_t>(length);
    if (length > 0) {
        std::memcpy(slot.data, payload, length);
    }

    while (depth_.load() > kMaxWaiting) {
        // The smallest difference goes first, so stale slots behind `nextSeq` leave before
        // anything still to be played.
        JitterSlot* victim = nullptr;
        int16_t victimDiff = 0;
        for (JitterSlot& candidate : slots_) {
            if (!candidate.occupied) {
                continue;
            }
            const int16_t d = seqDiff(candidate.seq, nextSeq_);
            if (victim == nullptr || d < victimDiff) {
                victim = &candidate;
                victimDiff = d;
            }
        }
        if (victim == nullptr) {
            break;
        }
        freeSlot(*victim);
        if (victimDiff >= 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
        }
        if (victimDiff == 0) {
            ++nextSeq_;
        }
    }
}

bool JitterBuffer::pop(uint8_t* out, uint16_t& length, bool& marker, std::optional<uint32_t> now,
                       uint16_t* seq) {
    length = 0;
    marker = false;
    if (!lockReader()) {
        return false;
    }
    uint16_t produced = 0;
    const bool result = popLocked(out, length, marker, now, produced);
    unlock();
    if (result && seq != nullptr) {
        *seq = produced;
    }
    return result;
}

bool JitterBuffer::popLocked(uint8_t* out, uint16_t& length, bool& marker,
                             std::optional<uint32_t> now, uint16_t& produced) {
    // Each pass returns or frees a slot, so this ends within slots_.size() + 1 passes.
    for (;;) {
        // Owed concealment; a packet for a number being concealed is never looked at.
        if (pendingConceal_ > 0) {
            --pendingConceal_;
            produced = nextSeq_++;
            return true;
        }
        if (!started_) {
            return false;
        }

        JitterSlot& expected = slots_[nextSeq_ % slots_.size()];
        if (expected.occupied && expected.seq == nextSeq_) {
            // The age is a difference of wrapping counts taken as signed, so audio taken before
            // the moment its timestamp stands for on this side is young, not 49 days old.
            const bool expired = !expected.marker && now.has_value() &&
                                 static_cast<int32_t>(*now - expected.timestamp) > kMaxAgeMs;
            if (expired) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                freeSlot(expected);
                ++nextSeq_;
                continue;
            }
            marker = expected.marker;
            if (!expected.marker && out != nullptr) {
                std::memcpy(out, expected.data, expected.length);
                length = expected.length;
            }
            freeSlot(expected);
            produced = nextSeq_++;
            return true;
        }

        int16_t nearest = 0;  // 0: no slot ahead
        uint16_t nearestSeq = 0;
        for (const JitterSlot& slot : slots_) {
            if (!slot.occupied) {
                continue;
            }
            const int16_t d = seqDiff(slot.seq, nextSeq_);
            if (d > 0 && (nearest == 0 || d < nearest)) {
                nearest = d;
                nearestSeq = slot.seq;
            }
        }
        if (nearest == 0) {
            // Underrun: `nextSeq` stays, so the expected packet still plays if it turns up.
            return false;
        }
        produced = nextSeq_;
        if (nearest <= kMaxConcealedGap) {
            // With the owed frames above: one concealment per missing number, then the packet.
            pendingConceal_ = nearest - 1;
            ++nextSeq_;
        } else {
            nextSeq_ = nearestSeq;
        }
        return true;
    }
}

std::optional<uint32_t> JitterBuffer::waiting() const {
    if (!lockReader()) {
        return std::nullopt;
    }
    const uint32_t count = waitingLocked();
    unlock();
    return count;
}

uint32_t JitterBuffer::waitingLocked() const {
    // Slots behind `nextSeq` (late arrivals for concealed numbers) will never play.
    uint32_t count = static_cast<uint32_t>(std::max(pendingConceal_, 0));
    for (const JitterSlot& slot : slots_) {
        if (slot.occupied && seqDiff(slot.seq, nextSeq_) >= 0) {
            ++count;
        }
    }
    return count;
}

bool JitterBuffer::started() const {
    lockWriter();
    const bool value = started_;
    unlock();
    return value;
}

uint16_t JitterBuffer::nextSeq() const {
    lockWriter();
    const uint16_t value = nextSeq_;
    unlock();
    return value;
}

int32_t JitterBuffer::pendingConceal() const {
    lockWriter();
    const int32_t value = pendingConceal_;
    unlock();
    return value;
}

}  // namespace duetline
