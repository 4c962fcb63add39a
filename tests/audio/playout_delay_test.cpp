#include "audio/playout_delay.h"

#include <gtest/gtest.h>

#include <vector>

namespace duetline {
namespace {

// Frames taken with the given counts waiting behind them (-1: an underrun instead); the calls
// that answered "drop one" must be exactly those listed.
struct DelayCase {
    const char* name;
    std::vector<int> queued;
    std::vector<size_t> drops;
};

std::vector<int> repeat(int value, size_t count, std::vector<int> tail = {}) {
    std::vector<int> values(count, value);
    values.insert(values.end(), tail.begin(), tail.end());
    return values;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class PlayoutDelayCases : public testing::TestWithParam<DelayCase> {};

TEST_P(PlayoutDelayCases, DropsOnlyAfterAWindowWithAFrameToSpare) {
    const DelayCase& c = GetParam();
    PlayoutDelay delay;
    std::vector<size_t> drops;
    for (size_t i = 0; i < c.queued.size(); ++i) {
        if (c.queued[i] < 0) {
            delay.underrun();
        } else if (delay.frameTaken(static_cast<uint32_t>(c.queued[i]))) {
            drops.push_back(i);
        }
    }
    EXPECT_EQ(drops, c.drops);
}

constexpr size_t W = PlayoutDelay::kWindowFrames;

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayoutDelayCases,
    testing::Values(DelayCase{"NothingWaiting", repeat(0, 5 * W), {}},
                    DelayCase{
                        "OneWaitingAllAlong", repeat(1, 3 * W), {W - 1, 2 * W - 1, 3 * W - 1}},
                    DelayCase{"ManyWaitingStillOneAWindow", repeat(5, 2 * W), {W - 1, 2 * W - 1}},
                    DelayCase{"OneFrameWithNothingSparesTheWindow",
                              join(repeat(1, W - 1, {0}), repeat(1, W)),
                              {2 * W - 1}},
                    DelayCase{"UnderrunStartsTheWindowAgain",
                              join(repeat(1, W - 1, {-1}), repeat(1, W)),
                              {2 * W - 1}}),
    [](const testing::TestParamInfo<DelayCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace duetline
