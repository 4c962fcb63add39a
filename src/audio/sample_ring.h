#pragma once
// Lock-free ring of interleaved float samples between one writer (the capture device's thread)
// and one reader (the send loop). The writer never waits and overwrites the oldest unread
// samples when the reader falls a whole ring behind; the reader never waits and keeps every
// sample the writer did not overwrite while it was being copied.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace duetline {

class SampleRing {
public:
    // Capacity: the smallest power of two not below minimumCapacity, in samples.
    explicit SampleRing(size_t minimumCapacity = 4096);

    // Writer only. Real-time safe: no lock, no allocation.
    void write(const float* samples, size_t count);

    // Reader only, never blocking. Places up to `wanted` of the oldest samples still held at
    // the start of out and returns how many; samples overwritten before they could be read are
    // skipped.
    size_t read(float* out, size_t wanted);
    // Samples waiting to be read, at most the capacity.
    uint64_t unread() const;
    // Drops everything waiting, so the next read starts with what comes after.
    void discard();

    uint64_t capacity() const { return capacity_; }
    uint64_t writeIndex() const { return writeIndex_.load(std::memory_order_acquire); }
    uint64_t readIndex() const { return readIndex_.load(std::memory_order_acquire); }

private:
    // Slots are atomics so the reader may look at a slot being rewritten without a data race.
    // Before touching any slot the writer publishes how far it is about to write (`claimed_`);
    // after its copy the reader checks that claim to learn exactly which of the slots it copied
    // were already reused for newer audio.
    std::vector<std::atomic<float>> buffer_;
    uint64_t mask_;
    uint64_t capacity_;
    std::atomic<uint64_t> writeIndex_{0};  // samples written and complete
    std::atomic<uint64_t> claimed_{0};     // samples written or being written
    std::atomic<uint64_t> readIndex_{0};

    friend class SampleRingProbe;  // lets tests hold the ring mid-write
};

}  // namespace duetline
