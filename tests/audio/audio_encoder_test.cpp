/*
 * Runs the Opus encoder wrapper on a synthetic sine and checks what it refuses, how much it writes
 * and what a moved-from encoder returns. Frames go in as interleaved stereo floats, and encode
 * gives back a byte count or a negative error. Each test creates its own encoders, so no codec
 * state passes between tests.
 */
#include "audio/audio_encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>

#include "audio/audio_format.h"

namespace duetline {
namespace {

constexpr auto kFrame = static_cast<int32_t>(kFrameSamplesPerChannel);

std::array<float, 2 * kFrame> sineFrame() {
    std::array<float, 2 * kFrame> pcm{};
    for (int i = 0; i < kFrame; ++i) {
        const float sample = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 48000.0f);
        pcm[size_t(2 * i)] = sample;
        pcm[size_t(2 * i + 1)] = sample;
    }
    return pcm;
}

TEST(AudioEncoder, RefusesWhatOpusCannotEncode) {
    struct Case {
        int32_t rate;
        int32_t channels;
    };
    const Case refused[] = {{44100, 2}, {48000, 3}, {48000, 0}, {0, 2}};
    for (const Case& c : refused) {
        EXPECT_FALSE(AudioEncoder::create(c.rate, c.channels, 64000).has_value())
            << c.rate << "/" << c.channels;
    }
    EXPECT_TRUE(AudioEncoder::create(48000, 2, 64000).has_value());
}

TEST(AudioEncoder, EncodesOneFrameIntoTheOutputArea) {
    // At 20 ms a frame, 510000 bit/s comes to 510000 / 50 / 8 = 1275 bytes, which still fits the
    // 1500 offered.
    const int32_t bitrates[] = {6000, 64000, 510000};
    const auto pcm = sineFrame();
    for (int32_t bitrate : bitrates) {
        auto encoder = AudioEncoder::create(48000, 2, bitrate);
        ASSERT_TRUE(encoder);
        std::array<uint8_t, 1500 + 8> out{};
        // encode is told of 1500 bytes only; the 8 behind them keep this pattern unless it
        // overruns.
        out.fill(0xA5);
        int32_t bytes = 0;
        for (int i = 0; i < 5; ++i) {  // let the rate control settle
            bytes = encoder->encode(pcm.data(), kFrame, out.data(), 1500);
        }
        EXPECT_GT(bytes, 0) << bitrate;
        EXPECT_LE(bytes, 1500) << bitrate;
        for (size_t i = 1500; i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0xA5) << "wrote past the capacity at " << i;
        }
    }
}

TEST(AudioEncoder, MovedFromEncoderReportsNoHandle) {
    auto encoder = AudioEncoder::create(48000, 2, 64000);
    ASSERT_TRUE(encoder);
    AudioEncoder moved = std::move(*encoder);
    const auto pcm = sineFrame();
    std::array<uint8_t, 1500> out{};
    // Same arguments as the call on moved, so only the lost handle can explain the -1.
    EXPECT_EQ(encoder->encode(pcm.data(), kFrame, out.data(), 1500), -1);
    EXPECT_GT(moved.encode(pcm.data(), kFrame, out.data(), 1500), 0);
    // A wrong frame size is Opus's error, passed through.
    EXPECT_LT(moved.encode(pcm.data(), 100, out.data(), 1500), 0);
}

}  // namespace
}  // namespace duetline
