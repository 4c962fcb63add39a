#include "audio/sample_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace duetline {

// Puts the ring in the state of a writer that has claimed `count` more slots and is still
// writing them.
class SampleRingProbe {
public:
    static void claim(SampleRing& ring, uint64_t count) {
        ring.claimed_.store(ring.writeIndex_.load() + count);
    }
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
        EXPECT_EQ(ring.unread(),
                  std::min<uint64_t>(c.expectedWriteIndex - c.expectedReadIndex, ring.capacity()));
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

struct MidWriteCase {
    const char* name;
    size_t written;  // samples written, numbered from 0
    size_t claimed;  // beyond them, slots the writer is still writing
    size_t expectedTaken;
    size_t expectedFirst;
    uint64_t expectedReadIndex;
};

// A write under way spoils a copy only where it reuses the very slots being copied: the
// reader keeps every sample the writer cannot have touched and loses only those it has.
TEST(SampleRing, AWriteUnderWaySpoilsOnlyTheSlotsItReuses) {
    const MidWriteCase cases[] = {
        {"next block, clear of unread samples", 2000, 256, 1920, 0, 1920},
        {"block ending right at the oldest unread sample", 3840, 256, 1920, 0, 1920},
        {"block reaching into the oldest unread samples", 4096, 500, 1420, 500, 1920},
        {"block reaching past the whole copy", 4096, 2500, 0, 0, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRing ring(4096);
        const auto samples = numbered(c.written);
        ring.write(samples.data(), samples.size());
        SampleRingProbe::claim(ring, c.claimed);
        std::vector<float> out(1920, kSentinel);
        EXPECT_EQ(ring.read(out.data(), 1920), c.expectedTaken);
        expectNumbered(out, c.expectedTaken, c.expectedFirst);
        EXPECT_EQ(ring.readIndex(), c.expectedReadIndex);
    }
}

TEST(SampleRing, DiscardDropsWhatWaitsAndKeepsWhatComesNext) {
    SampleRing ring;
    const auto first = numbered(3000);
    ring.write(first.data(), first.size());
    ring.discard();
    EXPECT_EQ(ring.unread(), 0u);
    std::vector<float> out(1920, kSentinel);
    EXPECT_EQ(ring.read(out.data(), 1920), 0u);
    const auto next = numbered(100, 3000);
    ring.write(next.data(), next.size());
    ASSERT_EQ(ring.read(out.data(), 1920), 100u);
    expectNumbered(out, 100, 3000);
}

TEST(SampleRing, NullBuffersAreIgnored) {
    SampleRing ring;
    ring.write(nullptr, 100);
    EXPECT_EQ(ring.writeIndex(), 0u);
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

// The capture device writes blocks in bursts, often while the reader is copying. As long as
// the reader keeps within a ring of the writer, it must get every sample exactly once, in
// order: a write into other slots never costs it anything.
TEST(SampleRing, AReaderThatKeepsUpGetsEverySampleOnceInOrder) {
    SampleRing ring(32768);
    constexpr size_t kTotal = 8000 * 256;  // whole blocks, each number exact in a float
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<float> block(256);
        size_t next = 0;
        while (next < kTotal) {
            // The test's writer holds back rather than lap the reader (a slowed-down reader
            // under a sanitizer); the ring's own writer never waits.
            if (ring.writeIndex() - ring.readIndex() > ring.capacity() / 2) {
                std::this_thread::yield();
                continue;
            }
            for (auto& sample : block) {
                sample = static_cast<float>(next++);
            }
            ring.write(block.data(), block.size());
        }
        done = true;
    });
    std::vector<float> out(1920);
    size_t expected = 0;
    while (expected < kTotal) {
        const size_t taken = ring.read(out.data(), out.size());
        for (size_t i = 0; i < taken; ++i) {
            ASSERT_EQ(out[i], static_cast<float>(expected)) << "read " << i;
            ++expected;
        }
        if (taken == 0 && done.load() && ring.unread() == 0) {
            break;
        }
    }
    writer.join();
    EXPECT_EQ(expected, kTotal);
}

}  // namespace
}  // namespace duetline
