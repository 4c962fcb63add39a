#include "audio/send_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/sample_ring.h"

namespace duetline {
namespace {

using std::chrono::microseconds;
using TimePoint = SendPacer::Clock::time_point;

TimePoint at(double us) {
    return TimePoint(microseconds(static_cast<int64_t>(us)));
}

double usOf(TimePoint t) {
    return static_cast<double>(
        std::chrono::duration_cast<microseconds>(t.time_since_epoch()).count());
}

TEST(SendPacer, NextLookComesBeforeTheNextFrameCanBeWhole) {
    const struct {
        const char* name;
        bool waited;
        size_t left;
        double nextAfterUs;  // after the read
    } cases[] = {
        {"waited for: the whole next frame to come, less the lead", true, 0, 19000},
        {"waited for, a block of the next one there", true, 256, 16333},
        {"whole at once: a step earlier", false, 0, 18000},
        {"whole at once, 5 ms of the next one there", false, 480, 13000},
        {"the next one nearly there: at once", false, 1800, 0},
        {"a whole frame waiting: at once", false, 1920, 0},
        {"two whole frames waiting: at once", true, 4000, 0},
    };
    const SendPacer pacer;
    for (const auto& c : cases) {
        const TimePoint readAt = at(1e6);
        EXPECT_EQ(usOf(pacer.afterFrame(readAt, c.waited, c.left)) - 1e6, c.nextAfterUs) << c.name;
    }
}

// A capture device and the send loop on one virtual clock, through a real ring: the device
// delivers blocks of `blockFrames` at its own rate (off by `driftPpm` from the loop's clock,
// each block up to `jitterUs` late); the loop looks when the pacer says, and while the frame is
// not whole sleeps as the send loop does (the missing samples' time, 0.5 to 1 ms).
struct PacingCase {
    const char* name;
    double driftPpm;
    size_t blockFrames;
    double jitterUs;
};

struct PacingResult {
    double meanLagUs = 0.0;  // from the moment a frame was whole to its read
    double mostLagUs = 0.0;
    double wakeupsPerFrame = 0.0;
    uint64_t mostUnread = 0;  // samples left in the ring after a read
};

PacingResult simulate(const PacingCase& c, size_t frames) {
    constexpr double kFrameRate = 48000.0;
    constexpr size_t kSettle = 500;
    SampleRing ring;
    const SendPacer pacer;
    std::mt19937 random(20261221);
    std::uniform_real_distribution<double> late(0.0, c.jitterUs);
    const double blockUs =
        static_cast<double>(c.blockFrames) * 1e6 / kFrameRate / (1.0 + c.driftPpm * 1e-6);
    std::vector<float> block(c.blockFrames * 2, 0.5f);
    std::vector<float> frame(1920);

    size_t blocks = 0;
    double nextDeliveryUs = blockUs + late(random);
    uint64_t wholeAtIndex = 1920;  // the write index at which the frame being read is whole
    double wholeAtUs = 0.0;
    // Delivers every block due by `nowUs`, noting when the frame being read became whole.
    auto deliverUntil = [&](double nowUs) {
        while (nextDeliveryUs <= nowUs) {
            ring.write(block.data(), block.size());
            if (ring.writeIndex() >= wholeAtIndex &&
                ring.writeIndex() - block.size() < wholeAtIndex) {
                wholeAtUs = nextDeliveryUs;
            }
            ++blocks;
            nextDeliveryUs =
                std::max(nextDeliveryUs, blockUs * static_cast<double>(blocks + 1) + late(random));
        }
    };

    PacingResult result;
    double lookUs = 0.0;
    double lagSum = 0.0;
    double wakeups = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        double nowUs = lookUs;
        deliverUntil(nowUs);
        size_t taken = ring.read(frame.data(), frame.size());
        bool waited = false;
        double frameWakeups = 1.0;
        while (taken < frame.size()) {
            waited = true;
            const double missingUs = static_cast<double>(frame.size() - taken) / 0.096;
            nowUs += std::clamp(missingUs, 500.0, 1000.0);
            frameWakeups += 1.0;
            deliverUntil(nowUs);
            taken += ring.read(frame.data() + taken, frame.size() - taken);
        }
        const uint64_t unread = ring.writeIndex() - ring.readIndex();
        if (i >= kSettle) {
            const double lag = nowUs - wholeAtUs;
            lagSum += lag;
            result.mostLagUs = std::max(result.mostLagUs, lag);
            wakeups += frameWakeups;
            result.mostUnread = std::max(result.mostUnread, unread);
        }
        wholeAtIndex = ring.readIndex() + 1920;
        if (ring.writeIndex() >= wholeAtIndex) {
            wholeAtUs = nowUs;  // already whole: it can be read no sooner than now
        }
        lookUs = std::max(nowUs, usOf(pacer.afterFrame(at(nowUs), waited, unread)));
    }
    const auto measured = static_cast<double>(frames - kSettle);
    result.meanLagUs = lagSum / measured;
    result.wakeupsPerFrame = wakeups / measured;
    return result;
}

class SendPacerPacing : public testing::TestWithParam<PacingCase> {};

// Whatever the device's rate, block size and jitter, after a settling time each frame is read
// within about a millisecond (plus the device's jitter) of being whole, the ring keeps no
// reserve beyond the blocks that complete a frame, and the loop wakes a few times per frame.
TEST_P(SendPacerPacing, ReadsEachFrameSoonAfterItIsWhole) {
    const PacingCase& c = GetParam();
    const PacingResult result = simulate(c, 3000);  // 60 s
    std::printf("%s: lag mean %.0f most %.0f us, %.1f wakeups a frame, most unread %llu\n", c.name,
                result.meanLagUs, result.mostLagUs, result.wakeupsPerFrame,
                static_cast<unsigned long long>(result.mostUnread));
    EXPECT_LE(result.meanLagUs, 1000.0 + c.jitterUs / 2);
    EXPECT_LE(result.mostLagUs, 1000.0 + 2 * c.jitterUs);
    EXPECT_LE(result.mostUnread, c.blockFrames * 2 + 96 * static_cast<uint64_t>(c.jitterUs / 1000));
    // Blocks that do not divide 20 ms finish a frame up to a block after it was due: a few
    // more short sleeps.
    EXPECT_LE(result.wakeupsPerFrame, 8.0);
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
                                         PacingCase{"JitterySlowDevice", -450.0, 256, 4000.0},
                                         PacingCase{"JitteryBursts", 330.0, 960, 3000.0}),
                         [](const testing::TestParamInfo<PacingCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace duetline
