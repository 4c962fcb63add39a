#include "audio/playout_delay.h"

#include <gtest/gtest.h>

#include <vector>

namespace duetline {
namespace {

// Steps of a script. A device block of 480 frames with `waiting` frames behind it, or a
// starved stretch of `starved` frames; each followed by the start of a frame, which asks what
// to cut or add (fed() first whenever the step was a block).
struct Step {
    uint64_t waiting = 0;
    uint64_t starved = 0;
};

struct DelayCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> cuts;     // every non-zero answer of cutDue, in order
    std::vector<uint64_t> growths;  // the same for growthDue (at most kMostGrowth each)
    uint64_t finalTarget;
};

constexpr uint64_t kMostGrowth = 48;
constexpr size_t kWindow = PlayoutDelay::kWindowFrames / 480;  // 100 blocks of 10 ms
constexpr uint64_t kInitial = PlayoutDelay::kInitialReserveFrames;
constexpr uint64_t kFall = PlayoutDelay::kFallFrames;
constexpr uint64_t kRise = PlayoutDelay::kRiseFrames;

std::vector<Step> blocks(size_t count, uint64_t waiting, std::vector<Step> tail = {}) {
    std::vector<Step> steps(count, Step{waiting, 0});
    steps.insert(steps.end(), tail.begin(), tail.end());
    return steps;
}

std::vector<Step> concat(std::vector<Step> first, const std::vector<Step>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class PlayoutDelayCases : public testing::TestWithParam<DelayCase> {};

TEST_P(PlayoutDelayCases, LearnsItsTargetAndCorrectsTowardsIt) {
    PlayoutDelay delay;
    std::vector<uint64_t> cuts;
    std::vector<uint64_t> growths;
    for (const Step& step : GetParam().steps) {
        if (step.starved > 0) {
            delay.starved(step.starved);
            continue;
        }
        delay.fed();
        delay.played(480, step.waiting);
        if (const uint64_t cut = delay.cutDue(); cut > 0) {
            cuts.push_back(cut);
        } else if (const uint64_t growth = delay.growthDue(kMostGrowth); growth > 0) {
            growths.push_back(growth);
        }
    }
    EXPECT_EQ(cuts, GetParam().cuts);
    EXPECT_EQ(growths, GetParam().growths);
    EXPECT_EQ(delay.targetFrames(), GetParam().finalTarget);
}

// Reserve just above the initial target: steady, and nothing to correct.
constexpr uint64_t kAtTarget = kInitial + 100;

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayoutDelayCases,
    testing::Values(
        DelayCase{"SteadyAtTheTarget", blocks(kWindow + 1, kAtTarget), {}, {}, kInitial},
        DelayCase{"AFrameStandingIsCut", blocks(kWindow + 1, 960 + kInitial), {960}, {}, kInitial},
        // Came within a period of running dry: the target rises a step and the shortfall
        // is made up in stretches of at most kMostGrowth.
        DelayCase{"ACloseCallRaisesTheTarget",
                  blocks(kWindow + 5, 100),
                  {},
                  {48, 48, 48, 48, 48, 44},
                  kInitial + kRise},
        // Running dry for 600 frames: that much (and a step) is kept, and falls again by a third
        // of the way to the floor per steady window once two were steady.
        DelayCase{"RunningDryKeepsWhatWasMissing",
                  blocks(10, kAtTarget, {{0, 480}, {0, 120}, {700, 0}}),
                  {},
                  {},
                  600 + kRise},
        DelayCase{"ARaisedTargetFallsByThirds",
                  concat(blocks(10, kAtTarget, {{0, 700}}), blocks(2 * kWindow, 900)),
                  {900 - 595},
                  {},
                  595},
        // Raised above kHighReserveFrames (by a bad stretch of network): it falls after every
        // steady window, by half the way to the floor.
        // Raised above 21 ms, it halves every steady window until it is back under 10.7 ms.
        DelayCase{"AHighTargetFallsByHalves",
                  concat(blocks(10, kAtTarget, {{0, 3000}}), blocks(3 * kWindow, 3200)),
                  {3200 - 1628, 3200 - 878, 3200 - 503},
                  {},
                  503},
        DelayCase{"AnOutageTeachesNothing",
                  blocks(10, kAtTarget, {{0, 96000}, {700, 0}}),
                  {},
                  {},
                  kInitial},
        // After two steady windows the target falls every window, never below the floor; what
        // then stands above it by 5 ms is cut.
        DelayCase{
            "SteadinessLowersTheTarget",
            blocks(3 * kWindow + 1, kInitial + 200),
            {kInitial + 200 - (kInitial - kFall), kInitial + 200 - PlayoutDelay::kMinReserveFrames},
            {},
            PlayoutDelay::kMinReserveFrames},
        DelayCase{"TheTargetFallsByStepsOnly",
                  blocks(2 * kWindow + 1, kInitial + 100),
                  {},
                  {},
                  kInitial - kFall}),
    [](const testing::TestParamInfo<DelayCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace duetline
