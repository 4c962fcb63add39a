#include "audio/send_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "audio/audio_packet.h"

namespace duetline {
namespace {

using Clock = std::chrono::steady_clock;

struct SentMessage {
    std::vector<uint8_t> bytes;
    Clock::time_point at;
    float micLevel;

    bool silence() const { return bytes.size() == 1 && bytes[0] == kSilenceMarker; }
    uint16_t sequence() const { return readLe16(bytes.data()); }
    uint32_t timestamp() const { return readLe32(bytes.data() + 2); }
};

// Runs the loop on its own thread with a real ring, recording every message the way a link
// would receive it. `onSend` runs on the loop's thread after each message is recorded and
// returns false to end the loop.
class SendLoopRun {
public:
    SendLoopRun() : encoder(AudioEncoder::create(48000, 2, 64000)) {}

    template <typename OnSend>
    void run(OnSend onSend, bool withEncoder = true) {
        running = true;
        startTime = Clock::now();
        SendLoopContext context{running,
                                startTime,
                                nextSequence,
                                withEncoder ? &*encoder : nullptr,
                                ring,
                                muted,
                                micLevel,
                                [&](const uint8_t* data, size_t size) {
                                    sent.push_back({std::vector<uint8_t>(data, data + size),
                                                    Clock::now(), micLevel.load()});
                                    if (!onSend(sent.size())) {
                                        running = false;
                                    }
                                    return true;
                                },
                                tap};
        std::thread thread([&] { runSendLoop(context); });
        thread.join();
    }

    void fill(size_t count, float value) {
        std::vector<float> samples(count, value);
        ring.write(samples.data(), samples.size());
    }

    uint32_t msSinceStart(Clock::time_point t) const {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t - startTime).count());
    }

    std::atomic<bool> running{false};
    Clock::time_point startTime;
    uint16_t nextSequence = 0;
    std::optional<AudioEncoder> encoder;
    SampleRing ring{65536};  // as a call's capture ring: a stalled loop loses nothing
    std::atomic<bool> muted{false};
    std::atomic<float> micLevel{0.0f};
    std::vector<SentMessage> sent;
    std::function<void(const float*, size_t)> tap;
};

// A microphone on its own thread delivering `frames` frames, one every 20 ms in one block each
// (as the sound server hands a 20 ms capture fragment over), frame k filled with levelOf(k).
class Microphone {
public:
    static float levelOf(size_t frame) { return static_cast<float>(frame + 1) / 32.0f; }

    Microphone(SendLoopRun& loop, size_t frames)
        : thread_([&loop, frames, this] {
              auto next = Clock::now();
              for (size_t k = 0; k < frames; ++k) {
                  next += std::chrono::milliseconds(20);
                  std::this_thread::sleep_until(next);
                  delivered[k] = Clock::now();  // just before the loop can see it
                  loop.fill(1920, levelOf(k));
              }
          }) {}
    ~Microphone() { join(); }

    // Read `delivered` only after this.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::array<Clock::time_point, 64> delivered{};

private:
    std::thread thread_;
};

// Each frame goes out whole, in order, numbered consecutively, and never before the microphone
// finished it; and with the loop held up for 100 ms, the frames delivered meanwhile all follow,
// none lost.
TEST(SendLoop, EveryFrameGoesOutWholeInOrderOnceTheMicrophoneHasFinishedIt) {
    for (const bool stallOnce : {false, true}) {
        SendLoopRun loop;
        constexpr size_t kFrames = 12;
        Microphone microphone(loop, kFrames);
        loop.run([&](size_t count) {
            if (stallOnce && count == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return count < kFrames;
        });
        microphone.join();
        ASSERT_EQ(loop.sent.size(), kFrames);
        for (size_t i = 0; i < kFrames; ++i) {
            const auto& message = loop.sent[i];
            ASSERT_GT(message.bytes.size(), kAudioHeaderSize) << "frame " << i;
            EXPECT_EQ(message.sequence(), i);
            EXPECT_NEAR(message.micLevel, Microphone::levelOf(i), 1e-6f) << "frame " << i;
            EXPECT_GE(message.at, microphone.delivered[i]) << "frame " << i;
        }
        EXPECT_EQ(loop.nextSequence, kFrames);
    }
}

TEST(SendLoop, MutedTicksSendSilenceDropWhatTheMicrophoneHeardAndStillTakeANumber) {
    SendLoopRun loop;
    loop.fill(1920, 0.5f);
    loop.run([&](size_t count) {
        // Muted for ticks 3, 4 and 5 (counted from 1); the microphone keeps delivering.
        loop.muted = (count >= 2 && count < 5);
        loop.fill(1920, loop.muted ? 0.9f : 0.25f);
        return count < 6;
    });
    ASSERT_EQ(loop.sent.size(), 6u);
    EXPECT_FALSE(loop.sent[1].silence());
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_TRUE(loop.sent[i].silence()) << "tick " << i;
        EXPECT_EQ(loop.sent[i].micLevel, 0.0f);
    }
    ASSERT_FALSE(loop.sent[5].silence());
    EXPECT_EQ(loop.sent[5].sequence(), loop.sent[1].sequence() + 4);
    EXPECT_NEAR(loop.sent[5].micLevel, 0.25f, 1e-6f) << "audio heard while muted was sent";
}

// The microphone delivers the rest of the first frame only after a while: the loop waits for it
// instead of sending a frame completed with silence.
TEST(SendLoop, AFrameTheMicrophoneHasNotFinishedIsWaitedFor) {
    SendLoopRun loop;
    loop.fill(1000, 1.0f);
    std::thread microphone([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(35));
        loop.fill(920, 1.0f);
    });
    std::vector<float> seen;
    loop.tap = [&](const float* pcm, size_t samples) { seen.assign(pcm, pcm + samples); };
    loop.run([](size_t count) { return count < 1; });
    microphone.join();
    ASSERT_EQ(loop.sent.size(), 1u);
    EXPECT_FLOAT_EQ(loop.sent[0].micLevel, 1.0f);
    ASSERT_EQ(seen.size(), 1920u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0f), 1920);
    EXPECT_EQ(loop.ring.unread(), 0u);
}

// A microphone that stops delivering gets its last frame completed with silence once it has
// been silent for kMicrophoneStall; whatever it delivers later comes in the next tick.
TEST(SendLoop, AFrameOfAStoppedMicrophoneIsCompletedWithSilence) {
    SendLoopRun loop;
    loop.fill(1000, 1.0f);
    loop.run(
        [&](size_t count) {
            if (count == 1) {
                loop.fill(1920, 0.5f);
            }
            return count < 2;
        },
        /*withEncoder=*/false);
    ASSERT_EQ(loop.sent.size(), 2u);
    // 1000 samples of 1.0 and 920 zeros.
    EXPECT_NEAR(loop.sent[0].micLevel, std::sqrt(1000.0f / 1920.0f), 1e-6f);
    EXPECT_NEAR(loop.sent[1].micLevel, 0.5f, 1e-6f);
    // Without an encoder every tick is a silence message, but still measured and numbered.
    EXPECT_TRUE(loop.sent[0].silence());
    EXPECT_EQ(loop.nextSequence, 2);
}

TEST(SendLoop, LevelOfASquareWaveIsFullScaleAndOfAnEmptyRingZero) {
    SendLoopRun loop;
    std::vector<float> square(1920);
    for (size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 48) % 2 == 0 ? 1.0f : -1.0f;
    }
    loop.ring.write(square.data(), square.size());
    loop.run([](size_t count) { return count < 2; });
    ASSERT_EQ(loop.sent.size(), 2u);
    EXPECT_FLOAT_EQ(loop.sent[0].micLevel, 1.0f);
    EXPECT_EQ(loop.sent[1].micLevel, 0.0f);
    // An empty ring still makes an encoded audio message (of silence).
    EXPECT_FALSE(loop.sent[1].silence());
}

TEST(SendLoop, SequenceNumbersWrapAt65535) {
    SendLoopRun loop;
    loop.nextSequence = 65534;
    loop.run([](size_t count) { return count < 3; });
    ASSERT_EQ(loop.sent.size(), 3u);
    EXPECT_EQ(loop.sent[0].sequence(), 65534);
    EXPECT_EQ(loop.sent[1].sequence(), 65535);
    EXPECT_EQ(loop.sent[2].sequence(), 0);
}

TEST(SendLoop, EndsWithoutSendingWhenStoppedBeforeItsFirstTick) {
    std::atomic<bool> running{false};
    uint16_t sequence = 0;
    SampleRing ring;
    std::atomic<bool> muted{false};
    std::atomic<float> micLevel{0.0f};
    int sends = 0;
    SendLoopContext context{
        running, Clock::now(), sequence, nullptr,
        ring,    muted,        micLevel, [&](const uint8_t*, size_t) {
                                return ++sends > 0; }};
    runSendLoop(context);
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(sequence, 0);
}

}  // namespace
}  // namespace duetline
