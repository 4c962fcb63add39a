#include "audio/sample_ring.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace duetline {

SampleRing::SampleRing(size_t minimumCapacity)
    : buffer_(std::bit_ceil(std::max<size_t>(minimumCapacity, 2))),
      mask_(buffer_.size() - 1),
      capacity_(buffer_.size()) {
    for (auto& slot : buffer_) {
        slot.store(0.0f, std::memory_order_relaxed);
    }
}

void SampleRing::write(const float* samples, size_t count) {
    if (samples == nullptr || count == 0) {
        return;
    }
    const uint64_t w = writeIndex_.load(std::memory_order_relaxed);
    const uint64_t n = count;
    const uint64_t kept = std::min<uint64_t>(n, capacity_);
    claimed_.store(w + n, std::memory_order_relaxed);
    const uint64_t first = w + n - kept;
    for (uint64_t i = 0; i < kept; ++i) {
        // Release: a reader that loads any new value also sees the claim made before it.
        buffer_[(first + i) & mask_].store(samples[n - kept + i], std::memory_order_release);
    }
    writeIndex_.store(w + n, std::memory_order_release);
}

size_t SampleRing::read(float* out, size_t wanted) {
    if (out == nullptr || wanted == 0) {
        return 0;
    }
    const uint64_t w = writeIndex_.load(std::memory_order_acquire);
    uint64_t r = readIndex_.load(std::memory_order_relaxed);
    if (w - r > capacity_) {
        r = w - capacity_;  // the oldest unread samples were overwritten
    }
    uint64_t n = std::min<uint64_t>(w - r, wanted);
    for (uint64_t i = 0; i < n; ++i) {
        // Acquire: the claim loaded below is at least the one behind any new value seen here.
        out[i] = buffer_[(r + i) & mask_].load(std::memory_order_acquire);
    }
    // Sample i shares its slot with sample i + capacity: every copied sample below
    // claimed - capacity may already be newer audio. Those are lost; the rest are good.
    const uint64_t claimed = claimed_.load(std::memory_order_relaxed);
    if (claimed > r + capacity_) {
        const uint64_t spoiled = std::min(claimed - capacity_ - r, n);
        std::memmove(out, out + spoiled, static_cast<size_t>(n - spoiled) * sizeof(float));
        n -= spoiled;
        r = std::min(claimed - capacity_, w);  // past everything known to be lost
    }
    readIndex_.store(r + n, std::memory_order_release);
    return static_cast<size_t>(n);
}

uint64_t SampleRing::unread() const {
    const uint64_t w = writeIndex_.load(std::memory_order_acquire);
    const uint64_t r = readIndex_.load(std::memory_order_relaxed);
    return std::min(w - r, capacity_);
}

void SampleRing::discard() {
    readIndex_.store(writeIndex_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace duetline
