#include "audio/sample_ring.h"

#include <algorithm>
#include <bit>

namespace duetline {

namespace {

// Bounds on one read: it gives up rather than wait for a busy writer.
constexpr int kMaxAttempts = 64;
constexpr int kMaxFailures = 3;

}  // namespace

SampleRing::SampleRing(size_t minimumCapacity)
    : buffer_(std::bit_ceil(std::max<size_t>(minimumCapacity, 2))),
      mask_(buffer_.size() - 1),
      capacity_(buffer_.size()) {
    for (auto& slot : buffer_) {
        slot.store(0.0f, std::memory_order_relaxed);
    }
}

void SampleRing::write(const float* samples, size_t count) {
    if (samples == nullptr) {
        return;
    }
    const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    writeSequence_.fetch_add(1, std::memory_order_relaxed);  // odd: write under way
    const uint64_t n = count;
    const uint64_t kept = std::min<uint64_t>(n, capacity_);
    for (uint64_t i = 0; i < kept; ++i) {
        // Release: a reader that loads this new value also sees the odd sequence before it.
        buffer_[(w + n - kept + i) & mask_].store(samples[n - kept + i], std::memory_order_release);
    }
    writeIndex_.store(w + n, std::memory_order_release);
    writeSequence_.fetch_add(1, std::memory_order_release);  // even again
}

size_t SampleRing::read(float* out, size_t wanted) {
    if (out == nullptr) {
        return 0;
    }
    size_t taken = 0;
    int attempts = 0;
    int failures = 0;
    while (taken < wanted) {
        if (++attempts > kMaxAttempts) {
            break;
        }
        const uint32_t s = writeSequence_.load(std::memory_order_acquire);
        if ((s & 1u) != 0) {
            if (++failures <= kMaxFailures) {
                continue;
            }
            break;
        }
        const uint64_t w = writeIndex_.load(std::memory_order_acquire);
        uint64_t r = readIndex_.load(std::memory_order_relaxed);
        if (w - r > capacity_) {
            r = w - capacity_;  // the oldest unread samples were overwritten
        }
        if (w == r) {
            break;
        }
        const uint64_t n = std::min<uint64_t>(w - r, wanted - taken);
        for (uint64_t i = 0; i < n; ++i) {
            // Acquire: the sequence check below cannot miss a write this copy overlapped.
            out[taken + i] = buffer_[(r + i) & mask_].load(std::memory_order_acquire);
        }
        const bool good = writeSequence_.load(std::memory_order_acquire) == s &&
                          writeIndex_.load(std::memory_order_acquire) - r <= capacity_;
        if (good) {
            readIndex_.store(r + n, std::memory_order_release);
            taken += n;
            failures = 0;
        } else if (++failures > kMaxFailures) {
            readIndex_.store(r + n, std::memory_order_release);  // give those samples up
            failures = 0;
        }
    }
    return taken;
}

}  // namespace duetline
