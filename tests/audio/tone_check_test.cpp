#include "audio/tone_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace duetline::test {
namespace {

constexpr double kHz = 997.0;
constexpr double kRate = 48000.0;
constexpr double kAmplitude = 0.5;

// Stereo frames of the tone from frame `first` of its own timeline, the same in both channels.
void appendTone(std::vector<float>& out, uint64_t first, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(first + i) / kRate;
        const auto sample = static_cast<float>(kAmplitude * std::sin(2.0 * M_PI * kHz * t));
        out.push_back(sample);
        out.push_back(sample);
    }
}

struct BreakCase {
    const char* name;
    // What happens at frame 20000 of a 48000-frame stream.
    enum class Fault { None, Skip, Repeat, ZeroFill, HalfFrameShift } fault;
    size_t frames;  // how many frames are skipped, repeated or zeroed
    ToneBreaks expected;
};

// The check against known answers: each kind of damage the send path could do, at the block
// sizes it would do it in, is found exactly once; a clean tone gives nothing.
TEST(ToneCheck, FindsEachKindOfDamageOnce) {
    using F = BreakCase::Fault;
    const BreakCase cases[] = {
        {"clean", F::None, 0, {.frames = 48000}},
        {"one frame skipped", F::Skip, 1, {.frames = 47999, .breaks = 1}},
        {"device period skipped", F::Skip, 128, {.frames = 47872, .breaks = 1}},
        {"large period skipped", F::Skip, 512, {.frames = 47488, .breaks = 1}},
        {"whole frame skipped", F::Skip, 960, {.frames = 47040, .breaks = 1}},
        {"overflowed ring skipped", F::Skip, 2048, {.frames = 45952, .breaks = 1}},
        {"period repeated", F::Repeat, 256, {.frames = 48256, .breaks = 1}},
        {"short read zero-filled", F::ZeroFill, 460, {.frames = 48000, .breaks = 2, .zeroRuns = 1}},
        {"channels shifted by one sample", F::HalfFrameShift, 0, {.frames = 47999, .unpaired = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> stream;
        appendTone(stream, 0, 20000);
        switch (c.fault) {
            case F::None:
                appendTone(stream, 20000, 28000);
                break;
            case F::Skip:
                appendTone(stream, 20000 + c.frames, 28000 - c.frames);
                break;
            case F::Repeat:
                appendTone(stream, 20000 - c.frames, c.frames);
                appendTone(stream, 20000, 28000);
                break;
            case F::ZeroFill:
                stream.resize(stream.size() + 2 * c.frames, 0.0f);
                appendTone(stream, 20000 + c.frames, 28000 - c.frames);
                break;
            case F::HalfFrameShift: {
                std::vector<float> rest;
                appendTone(rest, 20000, 28000);
                // Right of one frame with left of the next, as a ring that lost one sample would.
                stream.push_back(rest[1]);
                stream.insert(stream.end(), rest.begin() + 2, rest.end() - 1);
                break;
            }
        }
        ToneCheck check(kHz, kRate, kAmplitude);
        // Fed in 960-frame pieces, the way the send loop would hand them over.
        for (size_t at = 0; at < stream.size(); at += 1920) {
            const size_t samples = std::min<size_t>(1920, stream.size() - at);
            check.feed(stream.data() + at, samples / 2);
        }
        const ToneBreaks& got = check.result();
        EXPECT_EQ(got.leadingSilence, 1u) << "the sine starts at exactly zero";
        EXPECT_EQ(got.frames, c.expected.frames - 1);
        EXPECT_EQ(got.breaks, c.expected.breaks);
        EXPECT_EQ(got.zeroRuns, c.expected.zeroRuns);
        EXPECT_EQ(got.repeats, c.expected.repeats);
        EXPECT_EQ(got.unpaired, c.expected.unpaired);
        if (c.expected.breaks > 0) {
            EXPECT_EQ(got.breakAt[0], 20000u - 1u) << "found at the damage";
        }
    }
}

}  // namespace
}  // namespace duetline::test
