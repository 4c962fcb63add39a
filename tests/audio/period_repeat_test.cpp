#include "audio/period_repeat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/audio_format.h"

namespace duetline {
namespace {

constexpr size_t kFrames = kFrameSamplesPerChannel;  // one 20 ms frame, as the playout has

std::vector<float> tone(double hz, double amplitude) {
    std::vector<float> block(kFrames * kChannelCount);
    for (size_t n = 0; n < kFrames; ++n) {
        const double value = amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(n) /
                                                  static_cast<double>(kSampleRateHz));
        block[n * kChannelCount] = static_cast<float>(value);
        block[n * kChannelCount + 1] = static_cast<float>(value);
    }
    return block;
}

// The largest distance of the lengthened block from one unbroken sine of the input's
// frequency, its phase fitted to the block's end (which plays on into the next block): a
// repeat that kept pitch and phase stays close all along, where resampling by 5 % would drift
// a whole cycle off and change the pitch.
double distanceFromUnbrokenTone(const std::vector<float>& out, size_t frames, double hz,
                                double amplitude, size_t added) {
    double worst = 0.0;
    for (size_t n = 0; n < frames; ++n) {
        // Up to the repeat the block is the input; after it, the input `added` frames earlier.
        const double t = static_cast<double>(n < frames - added ? n : n - added);
        const double unbroken =
            amplitude * std::sin(2.0 * M_PI * hz * t / static_cast<double>(kSampleRateHz));
        worst = std::max(worst, std::abs(static_cast<double>(out[n * kChannelCount]) - unbroken));
    }
    return worst;
}

// A lag is a whole number of frames and a period rarely is: the tone may come out as much as
// half a frame of phase off (0.3 % of a 440 Hz cycle), nothing more.
double halfFrameOfPhase(double hz, double amplitude) {
    return amplitude * 2.0 * M_PI * hz * 0.5 / static_cast<double>(kSampleRateHz) + 0.002;
}

TEST(PeriodRepeat, LengthensATonePeriodByPeriodWithoutABreak) {
    struct Case {
        double hz;
        size_t least;
    };
    const Case cases[] = {{110.0, 48},  {220.0, 48},  {440.0, 48}, {440.0, 200},
                          {1000.0, 48}, {3000.0, 48}, {440.0, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hz << " Hz, at least " << c.least << " frames");
        const std::vector<float> in = tone(c.hz, 0.5);
        std::vector<float> out((kFrames + kLongestPeriodFrames) * kChannelCount, 9.0f);
        const size_t added = repeatPeriod(in.data(), kFrames, out.data(), c.least);
        ASSERT_GE(added, std::max(c.least, kShortestPeriodFrames));
        ASSERT_LE(added, kLongestPeriodFrames);
        const double period = static_cast<double>(kSampleRateHz) / c.hz;
        const double cycles = static_cast<double>(added) / period;
        // A whole number of periods (within a sample), so the sound carries on in phase.
        EXPECT_LT(std::abs(cycles - std::round(cycles)) * period, 1.0) << added << " frames";
        const size_t length = kFrames + added;
        EXPECT_EQ(out[(length - 1) * kChannelCount], in[(kFrames - 1) * kChannelCount]);
        EXPECT_EQ(out[0], in[0]);
        EXPECT_EQ(out[length * kChannelCount], 9.0f) << "wrote past the lengthened block";
        EXPECT_LT(distanceFromUnbrokenTone(out, length, c.hz, 0.5, added),
                  halfFrameOfPhase(c.hz, 0.5));
    }
}

// Left out: whole periods, as many as fit the amount asked for, and the tone plays on unbroken
// from the later point.
TEST(PeriodRepeat, ShortensATonePeriodByPeriodWithoutABreak) {
    struct Case {
        double hz;
        size_t most;
        size_t leastDropped;  // 0: the period is longer than `most`, nothing may go
    };
    const Case cases[] = {{440.0, 480, 436},  {440.0, 100, 0}, {220.0, 480, 436},
                          {1000.0, 200, 192}, {110.0, 300, 0}, {110.0, 480, 436},
                          {3000.0, 480, 464}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.hz << " Hz, at most " << c.most << " frames");
        const std::vector<float> in = tone(c.hz, 0.5);
        std::vector<float> out(kFrames * kChannelCount, 9.0f);
        const size_t dropped = dropPeriods(in.data(), kFrames, out.data(), c.most);
        if (c.leastDropped == 0) {
            EXPECT_EQ(dropped, 0u);
            EXPECT_EQ(out[0], 9.0f) << "a refusal writes nothing";
            continue;
        }
        ASSERT_GE(dropped, c.leastDropped);
        ASSERT_LE(dropped, c.most);
        const double period = static_cast<double>(kSampleRateHz) / c.hz;
        const double cycles = static_cast<double>(dropped) / period;
        EXPECT_LT(std::abs(cycles - std::round(cycles)) * period, 1.0) << dropped << " frames";
        const size_t length = kFrames - dropped;
        EXPECT_EQ(out[(length - 1) * kChannelCount], in[(kFrames - 1) * kChannelCount]);
        EXPECT_EQ(out[length * kChannelCount], 9.0f) << "wrote past the shortened block";
        // The whole output against the tone as it plays after the cut.
        double worst = 0.0;
        for (size_t n = 0; n < length; ++n) {
            const double unbroken =
                0.5 * std::sin(2.0 * M_PI * c.hz * static_cast<double>(n + dropped) /
                               static_cast<double>(kSampleRateHz));
            worst =
                std::max(worst, std::abs(static_cast<double>(out[n * kChannelCount]) - unbroken));
        }
        EXPECT_LT(worst, halfFrameOfPhase(c.hz, 0.5));
    }
}

TEST(PeriodRepeat, LeavesNoiseAloneAndCutsOrRepeatsSilenceFreely) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> noise(kFrames * kChannelCount);
    for (float& value : noise) {
        value = sample(random);
    }
    std::vector<float> out((kFrames + kLongestPeriodFrames) * kChannelCount, 9.0f);
    EXPECT_EQ(repeatPeriod(noise.data(), kFrames, out.data(), 48), 0u);
    EXPECT_EQ(out[0], 9.0f) << "a refusal writes nothing";

    EXPECT_EQ(dropPeriods(noise.data(), kFrames, out.data(), 480), 0u);
    EXPECT_EQ(out[0], 9.0f) << "a refusal writes nothing";

    // In silence any amount goes, period or not.
    const std::vector<float> silence(kFrames * kChannelCount, 0.0f);
    EXPECT_EQ(dropPeriods(silence.data(), kFrames, out.data(), 300), 300u);
    const size_t added = repeatPeriod(silence.data(), kFrames, out.data(), 48);
    EXPECT_GE(added, kShortestPeriodFrames);
    for (size_t i = 0; i < (kFrames + added) * kChannelCount; ++i) {
        ASSERT_EQ(out[i], 0.0f) << i;
    }
}

TEST(PeriodRepeat, RefusesWhatItCannotDo) {
    const std::vector<float> in = tone(440.0, 0.5);
    std::vector<float> out((kFrames + kLongestPeriodFrames) * kChannelCount);
    EXPECT_EQ(repeatPeriod(in.data(), kFrames, out.data(), kLongestPeriodFrames + 1), 0u);
    EXPECT_EQ(
        repeatPeriod(in.data(), kLongestPeriodFrames + kPeriodSearchFrames - 1, out.data(), 48),
        0u);
}

}  // namespace
}  // namespace duetline
