#pragma once
// Lock-free ring of interleaved float samples between one writer (the capture device's thread)
// and one reader (the send loop). The writer never waits and overwrites the oldest unread
// samples; the reader never waits and discards any copy the writer touched meanwhile.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace duetline {

class SampleRing {
public:
    // Capacity: the smallest power of two not below minimumCapacity.
    explicit SampleRing(size_t minimumCapacity = 4096);

    // Real-time safe: no lock, no allocation.
    void write(const float* samples, size_t count);
    // Places up to `wanted` samples at the start of out and returns how many.
    size_t read(float* out, size_t wanted);

    uint64_t capacity() const { return capacity_; }
    uint64_t writeIndex() const { return writeIndex_.load(std::memory_order_acquire); }
    uint64_t readIndex() const { return readIndex_.load(std::memory_order_acquire); }
    uint32_t writeSequence() const { return writeSequence_.load(std::memory_order_acquire); }

private:
    // Slots are atomics (release stores, acquire loads) so the reader may look at a slot being
    // written without a data race; the sequence counter tells it afterwards whether the copy can be
    // kept.
    std::vector<std::atomic<float>> buffer_;
    uint64_t mask_;
    uint64_t capacity_;
    std::atomic<uint64_t> writeIndex_{0};
    std::atomic<uint64_t> readIndex_{0};
    std::atomic<uint32_t> writeSequence_{0};

    friend class SampleRingProbe;  // lets tests hold the ring mid-write
};

}  // namespace duetline
