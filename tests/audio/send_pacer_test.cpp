#include "audio/send_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/sample_ring.h"

namespace duetline {
namespace {

// A capture device and the send loop's reads on one virtual clock, through a real ring: the
// device delivers blocks of `blockFrames` at its own rate (off by `driftPpm` from the loop's
// clock, each block up to `jitterUs` late), the loop reads 1920 samples per tick on 20 ms
// deadlines moved by the pacer.
struct PacingCase {
    const char* name;
    double driftPpm;
    size_t blockFrames;
    double jitterUs;
};

struct PacingResult {
    size_t shortReads = 0;  // after the first 10 s
    uint64_t mostUnread = 0;
    double meanUnread = 0.0;
};

PacingResult simulate(const PacingCase& c, size_t ticks) {
    constexpr double kFrameRate = 48000.0;
    SampleRing ring;
    SendPacer pacer;
    std::mt19937 random(20261221);
    std::uniform_real_distribution<double> late(0.0, c.jitterUs);
    const double blockUs =
        static_cast<double>(c.blockFrames) * 1e6 / kFrameRate / (1.0 + c.driftPpm * 1e-6);
    std::vector<float> block(c.blockFrames * 2, 0.5f);
    std::vector<float> frame(1920);

    double nextBlockUs = blockUs;  // when the device has the block ready
    size_t blocks = 0;
    double deadlineUs = 20000.0;
    PacingResult result;
    double unreadSum = 0.0;
    size_t measured = 0;
    for (size_t tick = 0; tick < ticks;) {
        const double deliveredUs = nextBlockUs + late(random);
        if (deliveredUs <= deadlineUs) {
            ring.write(block.data(), block.size());
            ++blocks;
            nextBlockUs = blockUs * static_cast<double>(blocks + 1);
            continue;
        }
        const size_t taken = ring.read(frame.data(), frame.size());
        const uint64_t unread = ring.writeIndex() - ring.readIndex();
        const auto correction =
            pacer.afterRead(taken, frame.size(), unread, /*late=*/taken < frame.size());
        if (tick >= 500) {
            result.shortReads += taken < frame.size() ? 1 : 0;
            result.mostUnread = std::max(result.mostUnread, unread);
            unreadSum += static_cast<double>(unread);
            ++measured;
        }
        deadlineUs += 20000.0 + static_cast<double>(correction.count());
        ++tick;
    }
    result.meanUnread = unreadSum / static_cast<double>(measured);
    return result;
}

class SendPacerPacing : public testing::TestWithParam<PacingCase> {};

// Whatever the device's rate and block size, after a settling time no frame comes up short and
// the reserve stays small: the loop follows the device's clock.
TEST_P(SendPacerPacing, KeepsASmallSteadyReserve) {
    const PacingCase& c = GetParam();
    const PacingResult result = simulate(c, 3000);  // 60 s
    std::printf("%s: short reads %zu, unread mean %.0f most %llu samples\n", c.name,
                result.shortReads, result.meanUnread,
                static_cast<unsigned long long>(result.mostUnread));
    EXPECT_EQ(result.shortReads, 0u);
    const uint64_t block = c.blockFrames * 2;
    EXPECT_LE(result.mostUnread, SendPacer::kMaxTarget + 2 * block);
    // Never more than about one device block beyond the reserve the jitter asks for.
    EXPECT_LE(result.meanUnread, static_cast<double>(block) + 96.0 * c.jitterUs / 1000.0 + 512.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendPacerPacing,
                         testing::Values(PacingCase{"SameClock", 0.0, 128, 0.0},
                                         PacingCase{"DeviceFast", 450.0, 128, 0.0},
                                         PacingCase{"DeviceSlow", -450.0, 128, 0.0},
                                         PacingCase{"DeviceVeryFast", 5000.0, 128, 0.0},
                                         PacingCase{"DeviceVerySlow", -5000.0, 128, 0.0},
                                         PacingCase{"LargeBlocks", 450.0, 512, 0.0},
                                         PacingCase{"TwentyMillisecondBlocks", -450.0, 960, 0.0},
                                         PacingCase{"JitteryDevice", 450.0, 128, 4000.0},
                                         PacingCase{"JitterySlowDevice", -450.0, 256, 4000.0}),
                         [](const testing::TestParamInfo<PacingCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(SendPacer, NoMicrophoneLeavesPlainDeadlines) {
    SendPacer pacer;
    for (int tick = 0; tick < 200; ++tick) {
        EXPECT_EQ(pacer.afterRead(0, 1920, 0, false).count(), 0) << "tick " << tick;
    }
    EXPECT_EQ(pacer.target(), SendPacer::kInitialTarget);
}

TEST(SendPacer, CorrectionIsBoundedAndLearnsFromShortFrames) {
    SendPacer pacer;
    // A full ring: come sooner, but by no more than the limit.
    EXPECT_EQ(pacer.afterRead(1920, 1920, 4096, false), -SendPacer::kMaxCorrection);
    // A short frame: come later, and after a window with one the reserve aimed at grows.
    EXPECT_GT(pacer.afterRead(1000, 1920, 0, true).count(), 0);
    for (uint32_t i = 2; i < SendPacer::kWindowReads; ++i) {
        pacer.afterRead(1920, 1920, SendPacer::kInitialTarget, false);
    }
    EXPECT_EQ(pacer.target(), SendPacer::kInitialTarget + 128);
    // Plenty left all through a window: the target comes down again, never below its floor.
    for (uint32_t i = 0; i < 100 * SendPacer::kWindowReads; ++i) {
        pacer.afterRead(1920, 1920, 2000, false);
    }
    EXPECT_EQ(pacer.target(), SendPacer::kMinTarget);
}

// The loop waits for a frame the microphone has not finished by the deadline and then reads
// it whole: that is as much a sign of too small a reserve as a short frame.
TEST(SendPacer, AFrameWaitedForCountsAsNotReadyInTime) {
    SendPacer pacer;
    const auto onTime = SendPacer().afterRead(1920, 1920, 100, false);
    EXPECT_GT(pacer.afterRead(1920, 1920, 100, true).count(), onTime.count());
    for (uint32_t i = 1; i < SendPacer::kWindowReads; ++i) {
        pacer.afterRead(1920, 1920, SendPacer::kInitialTarget + SendPacer::kMargin, false);
    }
    EXPECT_EQ(pacer.target(), SendPacer::kInitialTarget + 128);
}

}  // namespace
}  // namespace duetline
