#include "audio/playback_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/level_meter.h"
#include "audio/virtual_devices.h"

namespace duetline {
namespace {

constexpr float kSentinel = 12345.0f;

// Writes a fixed value into every sample and reports a fixed count of audio frames.
class FixedSource : public PlaybackStream::FrameSource {
public:
    FixedSource(float value, size_t audioFrames) : value_(value), audioFrames_(audioFrames) {}
    size_t readFrames(float* out, size_t frameCount) override {
        std::fill(out, out + frameCount * 2, value_);
        return std::min(audioFrames_, frameCount);
    }

private:
    float value_;
    size_t audioFrames_;
};

struct FillCase {
    const char* name;
    bool withSource;
    float sourceValue;
    size_t sourceAudio;  // frames the source reports as decoder output
    float lastSample;    // before the block
    size_t frames;
    bool fade;  // the block is the fade; otherwise the source's samples
};

class PlaybackStreamFill : public testing::TestWithParam<FillCase> {};

TEST_P(PlaybackStreamFill, FillsBlock) {
    const FillCase& c = GetParam();
    FixedSource source(c.sourceValue, c.sourceAudio);
    std::vector<float> block(c.frames * 2 + 8, kSentinel);
    float lastSample = c.lastSample;
    PlaybackStream::fillBlock(c.withSource ? &source : nullptr, lastSample, block.data(), c.frames);
    const size_t n = c.frames * 2;
    for (size_t i = n; i < block.size(); ++i) {
        ASSERT_EQ(block[i], kSentinel) << "sample " << i << " written past the block";
    }
    if (!c.fade) {
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(block[i], c.sourceValue) << i;
        }
        EXPECT_EQ(lastSample, n > 0 ? c.sourceValue : c.lastSample);
        return;
    }
    const size_t fade = std::min<size_t>(n, 128);
    for (size_t i = 0; i < n; ++i) {
        const float want = i < fade && fade > 1
                               ? (static_cast<float>(fade - 1) - static_cast<float>(i)) /
                                     static_cast<float>(fade - 1) * c.lastSample
                               : 0.0f;
        ASSERT_FLOAT_EQ(block[i], want) << "sample " << i;
    }
    if (fade > 0) {
        EXPECT_EQ(block[0], c.lastSample);
        EXPECT_EQ(block[fade - 1], 0.0f);  // exactly zero at the end of the line
    }
    EXPECT_EQ(lastSample, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackStreamFill,
    testing::Values(FillCase{"AudioPassesThrough", true, 0.25f, 128, 0.9f, 128, false},
                    FillCase{"SomeAudioPassesThrough", true, -0.5f, 1, 0.0f, 128, false},
                    FillCase{"NoAudioFades", true, 0.25f, 0, 0.8f, 128, true},
                    FillCase{"NegativeFade", true, 0.0f, 0, -0.6f, 512, true},
                    FillCase{"ShortBlockFadesOverItsLength", true, 0.3f, 0, 0.7f, 10, true},
                    FillCase{"SilentAfterSilence", true, 0.0f, 0, 0.0f, 128, true},
                    FillCase{"NoSource", false, 0.0f, 0, 0.5f, 256, true},
                    FillCase{"EmptyBlock", true, 0.4f, 0, 0.5f, 0, true}),
    [](const testing::TestParamInfo<FillCase>& param) { return std::string(param.param.name); });

TEST(PlaybackStreamTest, CallbackWithoutStreamPlaysSilence) {
    std::vector<float> block(256, kSentinel);
    PlaybackStream::playbackCallback(nullptr, reinterpret_cast<uint8_t*>(block.data()), 1024);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; }));
    PlaybackStream::playbackCallback(nullptr, nullptr, 1024);  // must not crash
}

// Counts the device's pulls and plays a half-scale 1 kHz tone.
class ToneSource : public PlaybackStream::FrameSource {
public:
    size_t readFrames(float* out, size_t frameCount) override {
        for (size_t i = 0; i < frameCount; ++i) {
            const float value =
                0.5f * static_cast<float>(
                           std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(phase_) / 48000.0));
            out[2 * i] = value;
            out[2 * i + 1] = value;
            phase_ = (phase_ + 1) % 48000;
        }
        calls.fetch_add(1);
        return frameCount;
    }
    std::atomic<int> calls{0};

private:
    uint64_t phase_ = 0;
};

// The real default playback device of the test sound server: the stream pulls from its
// source and what it plays reaches the virtual speaker.
TEST(PlaybackStreamTest, PlaysThroughTheDefaultDevice) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        GTEST_SKIP() << "needs the test sound server (scripts/test-services.sh)";
    }
    ToneSource source;
    std::unique_ptr<PlaybackStream> stream = PlaybackStream::open(&source, 128);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->periodFrames(), 128);
    for (int wait = 0; wait < 250 && source.calls.load() < 50; ++wait) {  // at most 5 s
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(source.calls.load(), 50);

    // Record half a second of the speaker's monitor while the tone plays.
    FILE* recorder = ::popen(
        "timeout -k 1 5 parec --device=duet-speaker-tap --format=float32le --rate=48000 "
        "--channels=2 --raw --latency-msec=20",
        "r");
    ASSERT_NE(recorder, nullptr);
    std::vector<float> recorded(48000);
    float loudest = 0.0f;
    for (int chunk = 0; chunk < 10 && loudest < 0.2f; ++chunk) {
        const size_t got = std::fread(recorded.data(), sizeof(float), recorded.size(), recorder);
        if (got == 0) {
            break;
        }
        loudest = std::max(loudest, rms(recorded.data() + got / 2, got / 2));
    }
    ::pclose(recorder);
    EXPECT_GT(loudest, 0.2f);  // a half-scale sine has an RMS of about 0.35

    stream.reset();  // returns once the callback has stopped for good
    const int after = source.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source.calls.load(), after);
}

TEST(PlaybackStreamTest, NoDeviceGivesNoStream) {
    // An audio driver SDL does not have: nothing can open.
    const char* previous = std::getenv("SDL_AUDIODRIVER");
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("SDL_AUDIODRIVER", "duetline-no-such-driver", 1);
    ToneSource source;
    EXPECT_EQ(PlaybackStream::open(&source, 128), nullptr);
    if (previous != nullptr) {
        ::setenv("SDL_AUDIODRIVER", saved.c_str(), 1);
    } else {
        ::unsetenv("SDL_AUDIODRIVER");
    }
    EXPECT_EQ(source.calls.load(), 0);
}

// Two speakers, as a user with a headset and built-in speakers has: the stream plays through
// the one chosen by name and nothing reaches the other.
class PlaybackStreamChoice : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveTestSoundServer()) {
            GTEST_SKIP() << "needs the test sound server (scripts/test-services.sh)";
        }
        ASSERT_TRUE(first.ok() && second.ok()) << "pactl could not add the speakers";
    }

    static bool waitForCalls(ToneSource& source, int atLeast) {
        for (int wait = 0; wait < 250 && source.calls.load() < atLeast; ++wait) {  // 5 s
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return source.calls.load() >= atLeast;
    }

    test::VirtualSpeaker first{"first"};
    test::VirtualSpeaker second{"second"};
};

TEST_F(PlaybackStreamChoice, PlaysThroughTheSpeakerChosenByName) {
    struct Case {
        const char* what;
        std::string device;
        bool lost;           // the choice could not be used: the default stands in
        std::string loud;    // the monitor that carries the tone
        std::string silent;  // a monitor that stays silent
    };
    const std::vector<Case> cases{
        {"first", first.name(), false, first.monitor(), second.monitor()},
        {"second", second.name(), false, second.monitor(), first.monitor()},
        {"missing", "duetline no such speaker", true, "duet-speaker-tap", first.monitor()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToneSource source;
        std::atomic<bool> lost{!c.lost};  // open() must set it either way
        std::unique_ptr<PlaybackStream> stream =
            PlaybackStream::open(&source, 128, c.device, &lost);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(lost.load(), c.lost);
        ASSERT_TRUE(waitForCalls(source, 50));
        const std::vector<float> loud = test::recordSource(c.loud, 0.5);
        const std::vector<float> silent = test::recordSource(c.silent, 0.5);
        stream.reset();
        ASSERT_GE(loud.size(), 12000u);
        ASSERT_GE(silent.size(), 12000u);
        // A half-scale sine has an RMS of about 0.35.
        EXPECT_GT(rms(loud.data() + loud.size() / 2, loud.size() / 2), 0.2f) << c.loud;
        EXPECT_EQ(rms(silent.data(), silent.size()), 0.0f) << c.silent;
    }
}

// A chosen speaker that is pulled out while in use: the flag goes up, the system default
// takes its place and keeps pulling from the source, and the stream still closes.
TEST_F(PlaybackStreamChoice, RemovedSpeakerIsReplacedByTheDefault) {
    ToneSource source;
    std::atomic<bool> lost{false};
    std::unique_ptr<PlaybackStream> stream =
        PlaybackStream::open(&source, 128, second.name(), &lost);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(waitForCalls(source, 50));
    EXPECT_FALSE(lost.load());

    ASSERT_TRUE(second.remove());
    for (int wait = 0; wait < 150 && !lost.load(); ++wait) {  // at most 3 s
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(lost.load()) << "the stream did not notice its speaker went away";

    const int replaced = source.calls.load();
    EXPECT_TRUE(waitForCalls(source, replaced + 100)) << "the default device never pulled";
    const std::vector<float> heard = test::recordSource("duet-speaker-tap", 0.5);
    ASSERT_GE(heard.size(), 12000u);
    EXPECT_GT(rms(heard.data() + heard.size() / 2, heard.size() / 2), 0.2f)
        << "the tone did not move to the default speaker";
    stream.reset();
    const int after = source.calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(source.calls.load(), after) << "the callback ran after the stream was closed";
}

}  // namespace
}  // namespace duetline
