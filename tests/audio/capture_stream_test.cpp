#include "audio/capture_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/level_meter.h"
#include "audio/virtual_devices.h"

namespace duetline {
namespace {

TEST(CaptureStream, CallbackWithoutInputOrSinkWritesNothing) {
    SampleRing ring;
    // A stream record is only made by open(); the callback must also survive a null record.
    CaptureStream::captureCallback(nullptr, nullptr, 0);
    std::vector<float> block(256, 0.5f);
    CaptureStream::captureCallback(nullptr, reinterpret_cast<uint8_t*>(block.data()), 1024);
    EXPECT_EQ(ring.writeIndex(), 0u);
}

// The virtual microphone of the test sound server: a tone played into its feed sink must
// arrive in the ring at 48000 Hz stereo.
TEST(CaptureStream, RecordsTheDefaultSourceIntoTheRing) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        GTEST_SKIP() << "needs the test sound server (scripts/test-services.sh)";
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("duetline-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto tone = (dir / "tone.wav").string();
    ASSERT_EQ(
        std::system(("sox -n -r 48000 -c 2 -b 16 " + tone + " synth 4 sine 440 vol 0.5 2>/dev/null")
                        .c_str()),
        0);

    SampleRing ring;
    auto opened = CaptureStream::open(&ring, 128);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->sampleRate, 48000);
    EXPECT_EQ(opened->channels, 2);
    EXPECT_EQ(opened->stream->periodFrames(), 128);

    ASSERT_EQ(std::system(("timeout -k 1 5 paplay --device=duet-mic-feed " + tone + " &").c_str()),
              0);
    float loudest = 0.0f;
    std::vector<float> frame(1920);
    for (int tick = 0; tick < 150 && loudest < 0.2f; ++tick) {  // at most 3 s
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t taken = ring.read(frame.data(), frame.size());
        if (taken == frame.size()) {
            loudest = std::max(loudest, rms(frame.data(), frame.size()));
        }
    }
    // A sine at half scale has an RMS of about 0.35.
    EXPECT_GT(loudest, 0.2f);
    opened->stream.reset();
    const uint64_t written = ring.writeIndex();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ring.writeIndex(), written) << "the callback ran after the stream was closed";
    std::filesystem::remove_all(dir);
}

// Two microphones playing different tones, as a user with a headset and a built-in microphone
// has: the stream captures the one chosen by name.
class CaptureStreamChoice : public ::testing::Test {
protected:
    static constexpr double kFirstHz = 500.0;
    static constexpr double kSecondHz = 1300.0;
    static constexpr double kAmplitude = 0.4;  // peak: a mean square of 0.08 for a whole block

    void SetUp() override {
        if (!test::haveTestSoundServer()) {
            GTEST_SKIP() << "needs the test sound server (scripts/test-services.sh)";
        }
        ASSERT_TRUE(first.ok() && second.ok()) << "pactl could not add the microphones";
        ASSERT_TRUE(first.playTone(kFirstHz, 12.0, kAmplitude));
        ASSERT_TRUE(second.playTone(kSecondHz, 12.0, kAmplitude));
    }

    // The newest second of what reaches the ring, once there is that much (at most 4 s).
    static std::vector<float> captureSecond(SampleRing& ring) {
        std::vector<float> kept;
        std::vector<float> frame(1920);
        for (int tick = 0; tick < 200 && kept.size() < 96000; ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            size_t taken = 0;
            while ((taken = ring.read(frame.data(), frame.size())) > 0) {
                kept.insert(kept.end(), frame.begin(),
                            frame.begin() + static_cast<std::ptrdiff_t>(taken));
            }
        }
        return kept;
    }

    test::VirtualMicrophone first{"first"};
    test::VirtualMicrophone second{"second"};
};

TEST_F(CaptureStreamChoice, CapturesTheMicrophoneChosenByName) {
    struct Case {
        const char* what;
        std::string device;
        bool lost;     // the choice could not be used: the default stands in
        double hz;     // the tone that must dominate, 0: neither tone
        double other;  // a tone that must be (nearly) absent
    };
    const std::vector<Case> cases{
        {"first", first.name(), false, kFirstHz, kSecondHz},
        {"second", second.name(), false, kSecondHz, kFirstHz},
        {"missing", "duetline no such microphone", true, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SampleRing ring(kCaptureRingSamples);
        std::atomic<bool> lost{!c.lost};  // open() must set it either way
        auto opened = CaptureStream::open(&ring, 128, c.device, &lost);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->sampleRate, 48000);
        EXPECT_EQ(lost.load(), c.lost);
        const std::vector<float> heard = captureSecond(ring);
        opened->stream.reset();
        ASSERT_GE(heard.size(), 96000u) << "the microphone gave less than a second in 4 s";
        const float* left = heard.data() + heard.size() - 96000;
        const double firstPower = test::powerAt(left, 96000, kFirstHz, 2);
        const double secondPower = test::powerAt(left, 96000, kSecondHz, 2);
        if (c.hz == 0.0) {
            // The default microphone, where neither tone plays.
            EXPECT_LT(firstPower, 1e-4);
            EXPECT_LT(secondPower, 1e-4);
            continue;
        }
        const double wanted = c.hz == kFirstHz ? firstPower : secondPower;
        const double unwanted = c.hz == kFirstHz ? secondPower : firstPower;
        EXPECT_GT(wanted, 0.5 * kAmplitude * kAmplitude / 2.0) << c.hz << " Hz";
        EXPECT_LT(unwanted, 1e-4) << c.other << " Hz";
    }
}

// A chosen microphone that is pulled out while in use: the flag goes up, the system default
// takes its place and the ring keeps filling, and the stream still closes.
TEST_F(CaptureStreamChoice, RemovedMicrophoneIsReplacedByTheDefault) {
    SampleRing ring(kCaptureRingSamples);
    std::atomic<bool> lost{false};
    auto opened = CaptureStream::open(&ring, 128, second.name(), &lost);
    ASSERT_TRUE(opened.has_value());
    const std::vector<float> before = captureSecond(ring);
    ASSERT_GE(before.size(), 96000u);
    EXPECT_GT(test::powerAt(before.data() + before.size() - 96000, 96000, kSecondHz, 2), 0.04);
    EXPECT_FALSE(lost.load());

    ASSERT_TRUE(second.remove());
    for (int wait = 0; wait < 150 && !lost.load(); ++wait) {  // at most 3 s
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(lost.load()) << "the stream did not notice its microphone went away";

    // The default microphone now feeds the ring at the device's pace (with silence here).
    const std::vector<float> after = captureSecond(ring);
    EXPECT_GE(after.size(), 96000u) << "nothing captured after the microphone went away";
    EXPECT_EQ(opened->stream->periodFrames(), 128);
    opened->stream.reset();
    const uint64_t written = ring.writeIndex();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ring.writeIndex(), written) << "the callback ran after the stream was closed";
}

}  // namespace
}  // namespace duetline
