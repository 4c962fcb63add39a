#include "audio/playout_delay.h"

#include <gtest/gtest.h>

#include <vector>

namespace duetline {
namespace {

// Steps of a script: a device block of `block` frames with `waiting` frames behind it, or an
// underrun (block 0, waiting 0, underrun true), each followed by a look at whether a cut is due.
struct Step {
    uint64_t block;
    uint64_t waiting;
    bool underrun = false;
};

struct DelayCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> cuts;  // every non-zero answer of cutDue, in order
};

std::vector<Step> blocks(size_t count, uint64_t waiting, std::vector<Step> tail = {}) {
    std::vector<Step> steps(count, Step{480, waiting});
    steps.insert(steps.end(), tail.begin(), tail.end());
    return steps;
}

constexpr size_t kWindow = PlayoutDelay::kWindowFrames / 480;  // 100 blocks of 10 ms
constexpr uint64_t kReserve = PlayoutDelay::kReserveFrames;

class PlayoutDelayCases : public testing::TestWithParam<DelayCase> {};

TEST_P(PlayoutDelayCases, CutsWhatStoodAllThroughAWindow) {
    PlayoutDelay delay;
    std::vector<uint64_t> cuts;
    for (const Step& step : GetParam().steps) {
        if (step.underrun) {
            delay.underrun();
        } else {
            delay.played(step.block, step.waiting);
        }
        if (const uint64_t cut = delay.cutDue(); cut > 0) {
            cuts.push_back(cut);
        }
    }
    EXPECT_EQ(cuts, GetParam().cuts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayoutDelayCases,
    testing::Values(
        DelayCase{"NothingWaiting", blocks(5 * kWindow, 0), {}},
        DelayCase{"OnlyTheReserve", blocks(3 * kWindow, kReserve + 200), {}},
        DelayCase{"AFrameStanding", blocks(2 * kWindow, 960 + kReserve), {960, 960}},
        DelayCase{"TheLeastOfTheWindowCounts",
                  blocks(kWindow / 2, 3000, blocks(kWindow / 2, 1000)),
                  {1000 - kReserve}},
        DelayCase{"AMomentWithNothingSparesTheWindow",
                  blocks(kWindow - 1, 2000, blocks(1, 0, blocks(kWindow, 2000))),
                  {2000 - kReserve}},
        DelayCase{"UnderrunStartsTheWindowAgain", blocks(kWindow - 1, 2000, {{0, 0, true}}), {}},
        DelayCase{"AfterAnUnderrunAFullWindowAgain",
                  blocks(kWindow - 1, 2000, {{0, 0, true}, {48000, 500}}),
                  {500 - kReserve}}),
    [](const testing::TestParamInfo<DelayCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace duetline
