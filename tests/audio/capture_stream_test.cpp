#include "audio/capture_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/level_meter.h"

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

}  // namespace
}  // namespace duetline
