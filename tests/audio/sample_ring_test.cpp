#include "audio/sample_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace duetline {

// Holds the ring's write sequence odd, as a writer caught in the middle of a write would.
class SampleRingProbe {
public:
    static void beginWrite(SampleRing& ring) { ring.writeSequence_.fetch_add(1); }
    static void endWrite(SampleRing& ring) { ring.writeSequence_.fetch_add(1); }
};

namespace {

constexpr float kSentinel = -7.0f;

// Samples numbered from `first`, so every read shows exactly which positions it returned.
std::vector<float> numbered(size_t count, size_t first = 0) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(first + i);
    }
    return samples;
}

void expectNumbered(const std::vector<float>& out, size_t count, size_t first) {
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(out[i], static_cast<float>(first + i)) << "at " << i;
    }
}

TEST(SampleRing, CapacityIsThePowerOfTwoNotBelowTheRequest) {
    EXPECT_EQ(SampleRing().capacity(), 4096u);
    EXPECT_EQ(SampleRing(4096).capacity(), 4096u);
    EXPECT_EQ(SampleRing(4097).capacity(), 8192u);
    EXPECT_EQ(SampleRing(3000).capacity(), 4096u);
}

struct ReadCase {
    const char* name;
    std::vector<size_t> writes;  // block sizes, numbered consecutively
    size_t wanted;
    size_t expectedTaken;
    size_t expectedFirst;  // number of the first sample returned
    uint64_t expectedReadIndex;
    uint64_t expectedWriteIndex;
};

TEST(SampleRing, ReadsFollowTheWriterAndSkipWhatWasOverwritten) {
    const ReadCase cases[] = {
        {"partial frame kept for later", {2000}, 1920, 1920, 0, 1920, 2000},
        {"empty ring", {}, 1920, 0, 0, 0, 0},
        {"reader far behind",
         {1000, 1000, 1000, 1000, 1000, 5000},
         1920,
         1920,
         10000 - 4096,
         10000 - 4096 + 1920,
         10000},
        {"block larger than the ring", {5000}, 4096, 4096, 5000 - 4096, 5000, 5000},
        {"less than wanted", {1000}, 1920, 1000, 0, 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRing ring;
        size_t written = 0;
        for (size_t block : c.writes) {
            const auto samples = numbered(block, written);
            ring.write(samples.data(), samples.size());
            written += block;
        }
        std::vector<float> out(c.wanted + 1, kSentinel);
        EXPECT_EQ(ring.read(out.data(), c.wanted), c.expectedTaken);
        expectNumbered(out, c.expectedTaken, c.expectedFirst);
        EXPECT_EQ(out[c.expectedTaken], kSentinel) << "wrote past what it took";
        EXPECT_EQ(out[c.wanted], kSentinel) << "wrote past the wanted count";
        EXPECT_EQ(ring.readIndex(), c.expectedReadIndex);
        EXPECT_EQ(ring.writeIndex(), c.expectedWriteIndex);
        EXPECT_EQ(ring.writeSequence() % 2, 0u);
    }
}

TEST(SampleRing, TheRestOfAPartialReadComesNext) {
    SampleRing ring;
    const auto samples = numbered(2000);
    ring.write(samples.data(), samples.size());
    std::vector<float> out(1920, kSentinel);
    ASSERT_EQ(ring.read(out.data(), 1920), 1920u);
    EXPECT_EQ(ring.read(out.data(), 1920), 80u);
    expectNumbered(out, 80, 1920);
    EXPECT_EQ(ring.read(out.data(), 1920), 0u);
}

TEST(SampleRing, AWriterCaughtMidWriteFourTimesEndsTheRead) {
    SampleRing ring;
    const auto samples = numbered(2000);
    ring.write(samples.data(), samples.size());
    SampleRingProbe::beginWrite(ring);
    std::vector<float> out(1920, kSentinel);
    EXPECT_EQ(ring.read(out.data(), 1920), 0u);
    EXPECT_EQ(out[0], kSentinel);
    EXPECT_EQ(ring.readIndex(), 0u) << "a busy writer must not cost the reader its samples";
    SampleRingProbe::endWrite(ring);
    EXPECT_EQ(ring.read(out.data(), 1920), 1920u);
    expectNumbered(out, 1920, 0);
}

TEST(SampleRing, NullBuffersAreIgnored) {
    SampleRing ring;
    ring.write(nullptr, 100);
    EXPECT_EQ(ring.writeIndex(), 0u);
    EXPECT_EQ(ring.writeSequence(), 0u);
    const auto samples = numbered(10);
    ring.write(samples.data(), samples.size());
    EXPECT_EQ(ring.read(nullptr, 10), 0u);
    EXPECT_EQ(ring.readIndex(), 0u);
}

// A writer and a reader at full speed. Every sample carries its position, so a kept copy must
// be strictly increasing: skips over overwritten audio are allowed, but a torn copy, with
// slots the writer refilled meanwhile, would show a newer sample before older ones.
TEST(SampleRing, ConcurrentReaderNeverKeepsATornCopy) {
    SampleRing ring;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block(256);
        size_t next = 0;
        for (int round = 0; round < 20000; ++round) {  // 5.12 M samples, exact in a float
            for (auto& sample : block) {
                sample = static_cast<float>(next++);
            }
            ring.write(block.data(), block.size());
            // A capture thread writes a block now and then, not back to back; without a
            // pause a slowed-down reader (under a sanitizer) could see every copy overlapped.
            if (round % 4 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(10));
            }
        }
        done = true;
    });
    std::vector<float> out(1920);
    size_t reads = 0;
    size_t samplesKept = 0;
    float last = -1.0f;
    while (!done.load() && reads < 2000000) {
        const size_t taken = ring.read(out.data(), out.size());
        ++reads;
        samplesKept += taken;
        for (size_t i = 0; i < taken; ++i) {
            ASSERT_GT(out[i], last) << "torn copy at " << i << " of read " << reads;
            last = out[i];
        }
    }
    writer.join();
    EXPECT_GT(samplesKept, 0u);
}

}  // namespace
}  // namespace duetline
