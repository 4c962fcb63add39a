#include "audio/playback_adapter.h"
#include "audio/playback_adapter_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"
#include "audio/audio_format.h"
#include "audio/audio_packet.h"
#include "audio/jitter_buffer_probe.h"
#include "audio/level_meter.h"
#include "audio/period_repeat.h"
#include "audio/playback_stream.h"
#include "audio/test_frames.h"

namespace duetline {
namespace {

constexpr size_t kFrame = kFrameSamplesPerChannel;
constexpr size_t kSamples = kFrame * 2;
constexpr float kSentinel = 12345.0f;

std::vector<std::vector<uint8_t>> encodeFrames(bool square, size_t count) {
    std::optional<AudioEncoder> encoder = AudioEncoder::create(48000, 2, 64000);
    EXPECT_TRUE(encoder.has_value());
    std::vector<std::vector<uint8_t>> packets;
    for (size_t f = 0; encoder && f < count; ++f) {
        std::vector<uint8_t> packet(1500);
        const int32_t n =
            encoder->encode(test::testFrame(square, f, 0.3f).data(), static_cast<int32_t>(kFrame),
                            packet.data(), static_cast<int32_t>(packet.size()));
        EXPECT_GT(n, 0);
        packet.resize(static_cast<size_t>(std::max(n, 0)));
        packets.push_back(packet);
    }
    return packets;
}

std::vector<uint8_t> audioMessage(uint16_t seq, uint32_t timestamp,
                                  const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> message;
    writeAudioMessage(message, seq, timestamp, payload.data(), payload.size());
    return message;
}

const std::vector<uint8_t> kSomePayload{0x08, 0x01, 0x02};

// The adapter with a session clock the test moves by hand.
struct Rig {
    PlayoutStats stats;
    std::atomic<float> receivedLevel{0.0f};
    PlaybackAdapter adapter{&stats, &receivedLevel};
    uint32_t clockMs = 0;

    Rig() {
        adapter.setClock([this] { return clockMs; });
    }
    void accept(const std::vector<uint8_t>& message, uint32_t arrivalMs) {
        adapter.acceptPacket(message.data(), message.size(), arrivalMs);
    }
    // Reads frameCount frames into a buffer with sentinels behind it; checks them.
    size_t read(std::vector<float>& out, size_t frameCount) {
        out.assign(frameCount * 2 + 8, kSentinel);
        const size_t audio = adapter.readFrames(out.data(), frameCount);
        for (size_t i = frameCount * 2; i < out.size(); ++i) {
            EXPECT_EQ(out[i], kSentinel) << "sample " << i << " written past the block";
        }
        out.resize(frameCount * 2);
        return audio;
    }
};

// Sound out of silence rises over the crossfade's length, as the adapter plays it.
void riseFromSilence(std::vector<float>& stereo) {
    for (size_t i = 0; i < PlaybackAdapter::kCrossfadeFrames; ++i) {
        const float w =
            static_cast<float>(i + 1) / static_cast<float>(PlaybackAdapter::kCrossfadeFrames + 1);
        stereo[2 * i] *= w;
        stereo[2 * i + 1] *= w;
    }
}

bool allZero(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

TEST(RmsTest, Levels) {
    const std::vector<float> square = test::testFrame(true, 0, 0.3f);
    const std::vector<float> silence(kSamples, 0.0f);
    const std::vector<float> half{0.5f, -0.5f, 0.5f, -0.5f};
    EXPECT_EQ(rms(square.data(), square.size()), 1.0f);
    EXPECT_EQ(rms(silence.data(), silence.size()), 0.0f);
    EXPECT_EQ(rms(half.data(), half.size()), 0.5f);
    EXPECT_EQ(rms(square.data(), 0), 0.0f);
    EXPECT_EQ(rms(nullptr, 4), 0.0f);
}

TEST(PlaybackAdapterTest, SilentBeforeTheFirstPacket) {
    Rig rig;
    ASSERT_TRUE(PlaybackAdapterProbe::hasDecoder(rig.adapter));
    std::vector<float> out;
    float lastSample = 0.0f;
    for (int block = 0; block < 20; ++block) {
        EXPECT_EQ(rig.read(out, 128), 0u);
        EXPECT_TRUE(allZero(out));
        std::vector<float> device(256, kSentinel);
        PlaybackStream::fillBlock(&rig.adapter, lastSample, device.data(), 128);
        EXPECT_TRUE(allZero(device));
        EXPECT_EQ(lastSample, 0.0f);
        rig.clockMs += 3;
    }
    EXPECT_FALSE(JitterBufferProbe::started(PlaybackAdapterProbe::jitterBuffer(rig.adapter)));
}

// The decoded stream, read in device blocks of any size, must be exactly what one decoder
// gives for the same packets in order: nothing skipped, repeated or torn between blocks.
TEST(PlaybackAdapterTest, BlocksCarryTheDecodedFramesInOrder) {
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, 12);
    ASSERT_EQ(packets.size(), 12u);
    std::optional<AudioDecoder> reference = AudioDecoder::create(48000, 2);
    ASSERT_TRUE(reference.has_value());
    std::vector<float> expected;
    for (const auto& packet : packets) {
        std::vector<float> pcm(kSamples);
        reference->decode(packet.data(), static_cast<int32_t>(packet.size()), pcm.data(), kFrame,
                          false);
        expected.insert(expected.end(), pcm.begin(), pcm.end());
    }

    riseFromSilence(expected);
    for (size_t blockFrames : {size_t{128}, size_t{441}, size_t{960}, size_t{1000}}) {
        SCOPED_TRACE(testing::Message() << blockFrames << "-frame blocks");
        Rig rig;
        rig.clockMs = 7000;
        std::vector<float> played;
        std::vector<float> out;
        // Packets are handed in as room allows (at most six wait at once), so the device
        // never runs dry until the last one has played.
        size_t next = 0;
        for (int block = 0; block < 200; ++block) {
            while (next < packets.size() &&
                   JitterBufferProbe::depth(PlaybackAdapterProbe::jitterBuffer(rig.adapter)) < 6) {
                rig.accept(audioMessage(static_cast<uint16_t>(65533 + next),
                                        static_cast<uint32_t>(20 * next), packets[next]),
                           7000);
                ++next;
            }
            const size_t audio = rig.read(out, blockFrames);
            played.insert(played.end(), out.begin(), out.begin() + audio * 2);
            if (audio < blockFrames) {
                // The rest of the block is the underrun's silence.
                EXPECT_TRUE(allZero(std::vector<float>(out.begin() + audio * 2, out.end())));
                break;
            }
        }
        EXPECT_EQ(next, packets.size());
        // After the last packet the decoder conceals for a while: the packets come first.
        ASSERT_GE(played.size(), expected.size());
        played.resize(expected.size());
        EXPECT_TRUE(played == expected);
    }
}

// Frames of a steady sound (the test tone) or of noise (fixed seed), encoded.
std::vector<std::vector<uint8_t>> encodeSound(bool noise, size_t count) {
    if (!noise) {
        return encodeFrames(false, count);
    }
    std::optional<AudioEncoder> encoder = AudioEncoder::create(48000, 2, 64000);
    EXPECT_TRUE(encoder.has_value());
    std::mt19937 random(11);
    std::uniform_real_distribution<float> spread(-0.3f, 0.3f);
    std::vector<std::vector<uint8_t>> packets;
    for (size_t f = 0; encoder && f < count; ++f) {
        std::vector<float> pcm(kSamples);
        for (float& x : pcm) {
            x = spread(random);
        }
        std::vector<uint8_t> packet(1500);
        const int32_t n = encoder->encode(pcm.data(), static_cast<int32_t>(kFrame), packet.data(),
                                          static_cast<int32_t>(packet.size()));
        packet.resize(static_cast<size_t>(std::max(n, 0)));
        packets.push_back(packet);
    }
    return packets;
}

// A frame that is not there in time is concealed, continuing what played, and when it comes it
// plays whole after the concealment, the delay kept and a step more. A steady sound is carried
// on by repeating its last period, as many whole periods as fit in a step, at full level, so
// the late frame (decoded as the next one, nothing lost) joins it in phase. Noise has no period
// and is left to the decoder, after which the frame is decoded as after any loss.
TEST(PlaybackAdapterTest, ALateFrameIsConcealedThenPlayedWhole) {
    for (const bool noise : {false, true}) {
        SCOPED_TRACE(noise ? "noise" : "tone");
        const std::vector<std::vector<uint8_t>> packets = encodeSound(noise, 2);
        std::optional<AudioDecoder> reference = AudioDecoder::create(48000, 2);
        ASSERT_TRUE(reference.has_value());
        const auto decode = [&](const std::vector<uint8_t>* packet, size_t frames) {
            std::vector<float> pcm(frames * 2);
            reference->decode(packet ? packet->data() : nullptr,
                              packet ? static_cast<int32_t>(packet->size()) : 0, pcm.data(),
                              static_cast<int32_t>(frames), false);
            return pcm;
        };
        std::vector<float> first = decode(&packets[0], kFrame);
        riseFromSilence(first);

        Rig rig;
        std::vector<float> played;
        std::vector<float> out;
        const auto play = [&](size_t frames) {
            EXPECT_EQ(rig.read(out, frames), frames);
            played.insert(played.end(), out.begin(), out.end());
        };
        rig.accept(audioMessage(0, 0, packets[0]), 0);
        play(kFrame);
        play(128);  // nothing due: a step of concealment begins
        rig.accept(audioMessage(1, 20, packets[1]), 23);
        const uint64_t concealed = PlaybackAdapterProbe::concealedFrames(rig.adapter);
        play(concealed - 128 + kFrame);
        ASSERT_EQ(played.size(), (kFrame + concealed + kFrame) * 2);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), played.begin()));

        const auto step = static_cast<std::ptrdiff_t>(kFrame * 2);
        const std::vector<float> concealment(played.begin() + step,
                                             played.begin() + step + concealed * 2);
        std::vector<float> last(played.begin() + step + concealed * 2, played.end());
        if (noise) {
            EXPECT_EQ(concealed, PlaybackAdapter::kConcealFrames);
            EXPECT_TRUE(concealment == decode(nullptr, concealed));
            EXPECT_TRUE(last == decode(&packets[1], kFrame));
        } else {
            const size_t lag = endingPeriod(first.data(), kFrame, kShortestPeriodFrames);
            ASSERT_GT(lag, 0u);
            EXPECT_EQ(concealed % lag, 0u);
            EXPECT_GT(concealed + lag, PlaybackAdapter::kConcealFrames);
            for (size_t i = 0; i < concealed * 2; ++i) {
                ASSERT_EQ(concealment[i], first[(kFrame - lag) * 2 + i % (lag * 2)]) << i;
            }
            // After the blend out of the repeat, the frame exactly as it follows the first.
            const std::vector<float> expected = decode(&packets[1], kFrame);
            const auto blend = static_cast<std::ptrdiff_t>(PlaybackAdapter::kCrossfadeFrames * 2);
            EXPECT_TRUE(std::equal(last.begin() + blend, last.end(), expected.begin() + blend));
            // and in phase: the blend stays close to both.
            for (size_t i = 0; i < PlaybackAdapter::kCrossfadeFrames * 2; ++i) {
                EXPECT_NEAR(last[i], expected[i], 0.02f) << i;
            }
        }
        EXPECT_EQ(rig.stats.underruns.load(), 1u);
        EXPECT_EQ(rig.adapter.targetFrames(),
                  std::max<uint64_t>(PlayoutDelay::kInitialReserveFrames, concealed) +
                      PlayoutDelay::kRiseFrames);
    }
}

// Concealment lasts kMaxConcealedFrames and fades out by its end; then silence, and after
// silence the next frame starts a little later so a sender that was late once finds room.
TEST(PlaybackAdapterTest, AGapLongerThanConcealmentFadesToSilence) {
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, 2);
    Rig rig;
    rig.accept(audioMessage(40, 1000, packets[0]), 5000);
    rig.clockMs = 5000;
    float lastSample = 0.0f;
    std::vector<float> device(256, kSentinel);
    size_t audible = 0;
    for (int block = 0; block < 60; ++block) {
        PlaybackStream::fillBlock(&rig.adapter, lastSample, device.data(), 128);
        if (!allZero(device)) {
            audible += 128;
        }
    }
    EXPECT_EQ(PlaybackAdapterProbe::concealedFrames(rig.adapter),
              PlaybackAdapter::kMaxConcealedFrames);
    EXPECT_EQ(audible, ((kFrame + PlaybackAdapter::kMaxConcealedFrames + 127) / 128 + 1) * 128)
        << "the frame, its concealment, and the block that fades";
    EXPECT_TRUE(allZero(device));
    EXPECT_EQ(lastSample, 0.0f);

    rig.accept(audioMessage(41, 1020, packets[1]), 5090);  // 70 ms late: still played
    rig.clockMs = 5090;
    std::vector<float> out;
    const size_t hold = PlaybackAdapter::kUnderrunHoldFrames;
    EXPECT_EQ(rig.read(out, kFrame), kFrame - hold);
    EXPECT_TRUE(allZero(std::vector<float>(out.begin(), out.begin() + hold * 2)));
    EXPECT_FALSE(allZero(std::vector<float>(out.begin() + hold * 2, out.end())));
}

TEST(PlaybackAdapterTest, FadeAfterSpeechAndOverSilenceMarkers) {
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(true, 2);
    for (bool marker : {false, true}) {
        SCOPED_TRACE(marker ? "silence marker follows" : "nothing follows");
        Rig rig;
        rig.accept(audioMessage(0, 0, packets[0]), 100);
        rig.accept(audioMessage(1, 20, packets[1]), 120);
        if (marker) {
            rig.accept({0x00}, 130);
        }
        rig.clockMs = 130;
        float lastSample = 0.0f;
        std::vector<float> device(960, kSentinel);
        // Two frames in 480-frame blocks (the marker takes the number next due, so it plays
        // first), then the decoder's concealment after the last frame of speech.
        const size_t concealed = PlaybackAdapter::kMaxConcealedFrames;
        for (size_t block = 0; block < (2 * kFrame + concealed) / 480; ++block) {
            PlaybackStream::fillBlock(&rig.adapter, lastSample, device.data(), 480);
        }
        const float from = device[959];
        ASSERT_NE(from, 0.0f);
        EXPECT_EQ(lastSample, from);
        PlaybackStream::fillBlock(&rig.adapter, lastSample, device.data(), 480);
        for (size_t i = 0; i < 128; ++i) {
            EXPECT_FLOAT_EQ(device[i], (127.0f - static_cast<float>(i)) / 127.0f * from) << i;
        }
        EXPECT_EQ(device[127], 0.0f);
        EXPECT_TRUE(allZero(std::vector<float>(device.begin() + 128, device.end())));
        EXPECT_EQ(lastSample, 0.0f);
        EXPECT_EQ(JitterBufferProbe::depth(PlaybackAdapterProbe::jitterBuffer(rig.adapter)), 0u);
    }
}

TEST(PlaybackAdapterTest, ReceivedLevel) {
    const std::vector<std::vector<uint8_t>> square = encodeFrames(true, 3);
    Rig rig;
    std::vector<float> out;
    rig.accept(audioMessage(0, 0, square[0]), 0);
    rig.accept(audioMessage(1, 20, square[1]), 20);
    rig.accept(audioMessage(2, 40, square[2]), 40);
    rig.read(out, kFrame * 3);
    const float loud = rig.receivedLevel.load();
    EXPECT_GT(loud, 0.7f);  // a full-scale square
    EXPECT_LE(loud, 1.0f);  // clamped samples never make more than full scale
    EXPECT_EQ(loud, rms(out.data() + 2 * kSamples, kSamples));

    // Nothing due: one step of concealment, whose length the sound's period sets. The level
    // keeps its last value.
    rig.read(out, 1);
    rig.read(out, PlaybackAdapterProbe::concealedFrames(rig.adapter) - 1);
    EXPECT_EQ(rig.receivedLevel.load(), loud);

    rig.accept({0x00}, 60);
    EXPECT_EQ(rig.read(out, kFrame), 0u);
    EXPECT_TRUE(allZero(out));
    EXPECT_EQ(rig.receivedLevel.load(), 0.0f);

    // A lost frame counts as audio and publishes its own level.
    rig.receivedLevel.store(0.5f);
    rig.accept(audioMessage(4, 60, {}), 60);
    EXPECT_EQ(rig.read(out, kFrame), kFrame);
    EXPECT_EQ(rig.receivedLevel.load(), rms(out.data(), out.size()));
    EXPECT_NE(rig.receivedLevel.load(), 0.5f);
}

// What acceptPacket files, message by message, against the baseline the first message with a
// header fixes. Each case starts a fresh adapter.
struct FilingCase {
    const char* name;
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint32_t> arrivals;
    uint64_t depth;    // occupied slots afterwards
    bool started;      // the buffer has started
    uint16_t nextSeq;  // if started
};

std::vector<uint8_t> bytes(size_t size, uint8_t fill) {
    return std::vector<uint8_t>(size, fill);
}

std::vector<uint8_t> oversized(uint32_t timestamp) {
    std::vector<uint8_t> message = audioMessage(9, timestamp, bytes(1495, 0x11));
    EXPECT_EQ(message.size(), 1501u);
    return message;
}

class PlaybackAdapterFiling : public testing::TestWithParam<FilingCase> {};

TEST_P(PlaybackAdapterFiling, FilesOrDrops) {
    const FilingCase& c = GetParam();
    ASSERT_EQ(c.messages.size(), c.arrivals.size());
    Rig rig;
    for (size_t i = 0; i < c.messages.size(); ++i) {
        rig.accept(c.messages[i], c.arrivals[i]);
    }
    const JitterBuffer& jitter = PlaybackAdapterProbe::jitterBuffer(rig.adapter);
    EXPECT_EQ(JitterBufferProbe::depth(jitter), c.depth);
    EXPECT_EQ(JitterBufferProbe::started(jitter), c.started);
    if (c.started) {
        EXPECT_EQ(JitterBufferProbe::nextSeq(jitter), c.nextSeq);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackAdapterFiling,
    testing::Values(
        FilingCase{"FirstPacketLatenessZero",
                   {audioMessage(777, 4000000000u, kSomePayload)},
                   {12},
                   1,
                   true,
                   777},
        FilingCase{"LateByLimitKept",
                   {audioMessage(1, 100, kSomePayload), audioMessage(2, 120, kSomePayload)},
                   {5000, 5120},
                   2,
                   true,
                   1},
        FilingCase{"LateBeyondLimitDropped",
                   {audioMessage(1, 100, kSomePayload), audioMessage(2, 120, kSomePayload)},
                   {5000, 5121},
                   1,
                   true,
                   1},
        FilingCase{"EarlyIsOnTime",
                   {audioMessage(1, 100, kSomePayload), audioMessage(2, 900, kSomePayload)},
                   {5000, 5001},
                   2,
                   true,
                   1},
        FilingCase{
            "TimestampWrapOnTime",
            {audioMessage(1, 0xFFFFFFF0u, kSomePayload), audioMessage(2, 0x10, kSomePayload)},
            {1000, 1032},
            2,
            true,
            1},
        FilingCase{
            "TimestampWrapLate",
            {audioMessage(1, 0xFFFFFFF0u, kSomePayload), audioMessage(2, 0x10, kSomePayload)},
            {1000, 1140},
            1,
            true,
            1},
        FilingCase{"ArrivalClockWrap",
                   {audioMessage(1, 50, kSomePayload), audioMessage(2, 70, kSomePayload),
                    audioMessage(3, 90, kSomePayload)},
                   {0xFFFFFFF0u, 0x4u, 0x80u},
                   2,
                   true,
                   1},
        FilingCase{"OversizedFirstFixesBaselineAndIsDropped",
                   {oversized(1000), audioMessage(1, 1000, kSomePayload)},
                   {2000, 2200},
                   0,
                   false,
                   0},
        FilingCase{"OversizedFirstBaselineUsed",
                   {oversized(1000), audioMessage(1, 1100, kSomePayload)},
                   {2000, 2100},
                   1,
                   true,
                   1},
        FilingCase{"EmptyPayloadFiled", {bytes(6, 0x00)}, {10}, 1, true, 0},
        FilingCase{"Malformed",
                   {{},
                    bytes(1, 0x01),
                    bytes(1, 0xFF),
                    bytes(2, 0),
                    bytes(3, 0),
                    bytes(4, 0),
                    bytes(5, 0)},
                   {1, 2, 3, 4, 5, 6, 7},
                   0,
                   false,
                   0},
        FilingCase{"SilenceBeforeAudioStartsAtZero", {bytes(1, 0x00)}, {10}, 1, true, 0},
        FilingCase{"SilenceThenAudioBehindZeroDropped",
                   {bytes(1, 0x00), audioMessage(65000, 10, kSomePayload),
                    audioMessage(3, 10, kSomePayload)},
                   {10, 10, 10},
                   2,
                   true,
                   0},
        FilingCase{"SilenceGoesWherePlayIs",
                   {audioMessage(20, 10, kSomePayload), bytes(1, 0x00)},
                   {10, 11},
                   1,
                   true,
                   20},
        FilingCase{"BehindDropped",
                   {audioMessage(20, 10, kSomePayload), audioMessage(19, 0, kSomePayload)},
                   {10, 10},
                   1,
                   true,
                   20},
        FilingCase{"DuplicateOverwrites",
                   {audioMessage(20, 10, kSomePayload), audioMessage(21, 30, kSomePayload),
                    audioMessage(21, 30, kSomePayload)},
                   {10, 30, 31},
                   2,
                   true,
                   20},
        FilingCase{"SeqWrap",
                   {audioMessage(65535, 10, kSomePayload), audioMessage(0, 30, kSomePayload),
                    audioMessage(65534, 0, kSomePayload)},
                   {10, 30, 30},
                   2,
                   true,
                   65535}),
    [](const testing::TestParamInfo<FilingCase>& param) { return std::string(param.param.name); });

TEST(PlaybackAdapterTest, NullMessageIsDropped) {
    Rig rig;
    rig.adapter.acceptPacket(nullptr, 40, 1);
    rig.adapter.acceptPacket(nullptr, 1, 1);
    EXPECT_FALSE(JitterBufferProbe::started(PlaybackAdapterProbe::jitterBuffer(rig.adapter)));
}

TEST(PlaybackAdapterTest, OldAudioIsSkippedAtItsTurn) {
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, 2);
    Rig rig;
    rig.accept(audioMessage(5, 1000, packets[0]), 3000);
    rig.accept(audioMessage(6, 1020, packets[1]), 3020);
    std::vector<float> out;
    rig.clockMs = 3121;  // 5 is 121 ms old, 6 is 101 ms old: both have expired
    EXPECT_EQ(rig.read(out, kFrame), 0u);
    EXPECT_TRUE(allZero(out));
    EXPECT_EQ(JitterBufferProbe::nextSeq(PlaybackAdapterProbe::jitterBuffer(rig.adapter)), 7);
}

TEST(PlaybackAdapterTest, NoClockPlaysAsAtTimeZero) {
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, 1);
    PlayoutStats stats;
    std::atomic<float> level{0.0f};
    PlaybackAdapter adapter(&stats, &level);
    const std::vector<uint8_t> message = audioMessage(5, 10, packets[0]);
    adapter.acceptPacket(message.data(), message.size(), 30);
    std::vector<float> out(kSamples, kSentinel);
    EXPECT_EQ(adapter.readFrames(out.data(), kFrame), kFrame);
    PlaybackAdapter quiet(nullptr, nullptr);  // nothing to publish to
    quiet.acceptPacket(message.data(), message.size(), 30);
    EXPECT_EQ(quiet.readFrames(out.data(), kFrame), kFrame);
    EXPECT_EQ(quiet.readFrames(nullptr, kFrame), 0u);
}

// Backlogs left by a burst of packets (whole frames standing) or by a device that once took
// less than its share (part of a frame standing), with one packet every 20 ms afterwards. They are
// played off, down to a small reserve and no further; the device never starves, and the joins where
// audio was cut are as smooth as the tone itself.
TEST(PlaybackAdapterTest, StandingBacklogsArePlayedOffSmoothly) {
    struct Backlog {
        const char* name;
        size_t burst;      // packets delivered at once before playing starts
        size_t lagFrames;  // frames the device falls behind once, after 1 s
    };
    for (const Backlog& backlog : {Backlog{"three frames", 4, 0}, Backlog{"none", 1, 0},
                                   Backlog{"12 ms", 1, 576}, Backlog{"1.5 frames", 2, 480}}) {
        SCOPED_TRACE(backlog.name);
        constexpr size_t kPackets = 400;
        const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, kPackets);
        ASSERT_EQ(packets.size(), kPackets);
        Rig rig;
        size_t next = 0;
        const auto deliver = [&] {
            rig.accept(audioMessage(static_cast<uint16_t>(next), static_cast<uint32_t>(20 * next),
                                    packets[next]),
                       rig.clockMs);
            ++next;
        };
        for (size_t i = 1; i < backlog.burst; ++i) {
            deliver();
        }
        std::vector<float> left;  // one channel of everything played
        std::vector<float> out;
        size_t shortBlocks = 0;
        const auto play = [&](size_t frames) {
            shortBlocks += rig.read(out, frames) < frames ? 1 : 0;
            for (size_t i = 0; i < out.size(); i += 2) {
                left.push_back(out[i]);
            }
        };
        while (next < kPackets) {
            deliver();
            if (next == 50 && backlog.lagFrames > 0) {
                play(960 - backlog.lagFrames);  // then the device keeps its usual pace
                rig.clockMs += 20;
                continue;
            }
            for (int half = 0; half < 2; ++half) {  // two 10 ms blocks per packet
                play(480);
                rig.clockMs += 10;
            }
        }
        EXPECT_EQ(shortBlocks, 0u);
        // Everything beyond the reserve (and the last period) went, and nothing more.
        const uint64_t standing = (backlog.burst - 1) * 960 + backlog.lagFrames;
        // What was stretched in while the target was learned may be cut again later.
        const uint64_t stretched = PlaybackAdapterProbe::stretchedFrames(rig.adapter);
        const uint64_t cut = PlaybackAdapterProbe::cutFrames(rig.adapter) -
                             std::min(stretched, PlaybackAdapterProbe::cutFrames(rig.adapter));
        std::printf("%s standing: %llu frames cut, %llu stretched\n", backlog.name,
                    static_cast<unsigned long long>(PlaybackAdapterProbe::cutFrames(rig.adapter)),
                    static_cast<unsigned long long>(stretched));
        EXPECT_LE(cut, standing);
        if (standing > PlayoutDelay::kInitialReserveFrames + PlayoutDelay::kLeastCutFrames) {
            EXPECT_GE(cut + PlayoutDelay::kInitialReserveFrames + 480, standing);
        } else {
            EXPECT_EQ(cut, 0u);
        }
        // A 0.3 amplitude 440 Hz tone moves at most 0.0173 a sample; a cut without a blend
        // would jump by up to 0.6.
        float steepest = 0.0f;
        for (size_t i = 1; i < left.size(); ++i) {
            steepest = std::max(steepest, std::fabs(left[i] - left[i - 1]));
        }
        EXPECT_LT(steepest, 0.04f);
    }
}

// Packet thread against audio thread on a shared virtual clock, sped up: packets every 20 ms
// with jitter, reordering, gaps and duplicates from a fixed seed; 128-frame device blocks.
// Every block must stay within full scale and the run must finish with frames played.
TEST(PlaybackAdapterTest, TwoThreadStress) {
    constexpr size_t kPackets = 20000;
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, 50);
    ASSERT_EQ(packets.size(), 50u);

    std::mt19937 random(424242);
    struct Send {
        uint16_t seq;
        uint32_t dueUs;  // when the packet reaches the host, virtual microseconds
    };
    std::vector<Send> sends;
    sends.reserve(kPackets + kPackets / 20);
    for (size_t k = 0; k < kPackets; ++k) {
        const auto roll = random() % 100;
        if (roll < 3) {
            continue;
        }
        const auto due = static_cast<uint32_t>(20000 * k + random() % 30000);
        sends.push_back({static_cast<uint16_t>(65000 + k), due});
        if (roll < 5) {
            sends.push_back({static_cast<uint16_t>(65000 + k), due + 1000});
        }
    }
    std::stable_sort(sends.begin(), sends.end(),
                     [](const Send& a, const Send& b) { return a.dueUs < b.dueUs; });

    std::atomic<float> receivedLevel{0.0f};
    PlaybackAdapter adapter(nullptr, &receivedLevel);
    std::atomic<uint32_t> virtualUs{0};
    adapter.setClock([&virtualUs] { return virtualUs.load() / 1000; });
    constexpr uint32_t kSenderStart = 0xFFFFFF00u;  // the sender's clock wraps early on
    std::atomic<size_t> sent{0};

    std::thread packetThread([&] {
        std::vector<uint8_t> message;
        message.reserve(1500);
        for (const Send& send : sends) {
            while (virtualUs.load() < send.dueUs) {
                std::this_thread::yield();
            }
            const size_t k = static_cast<uint16_t>(send.seq - 65000);
            const std::vector<uint8_t>& payload = packets[k % packets.size()];
            writeAudioMessage(message, send.seq, kSenderStart + static_cast<uint32_t>(20 * k),
                              payload.data(), payload.size());
            adapter.acceptPacket(message.data(), message.size(), virtualUs.load() / 1000);
            sent.fetch_add(1);
        }
    });

    size_t audioBlocks = 0;
    size_t outOfRange = 0;
    float maxLevel = 0.0f;
    {
        float lastSample = 0.0f;
        std::vector<float> block(256 + 4, kSentinel);
        // 128 frames at 48 kHz is 2666.7 us; the audio thread never runs more than 30 ms ahead
        // of the packets, so a slow packet thread shows up as jitter, not as a lost stream.
        uint64_t elapsedFrames = 0;
        while (sent.load() < sends.size()) {
            const size_t done = sent.load();
            if (done < sends.size() && virtualUs.load() > sends[done].dueUs + 30000) {
                std::this_thread::yield();
                continue;
            }
            PlaybackStream::fillBlock(&adapter, lastSample, block.data(), 128);
            for (size_t i = 0; i < 256; ++i) {
                if (!(std::fabs(block[i]) <= 1.0f)) {
                    ++outOfRange;
                }
            }
            for (size_t i = 256; i < block.size(); ++i) {
                ASSERT_EQ(block[i], kSentinel);
            }
            if (lastSample != 0.0f) {
                ++audioBlocks;
            }
            maxLevel = std::max(maxLevel, receivedLevel.load());
            elapsedFrames += 128;
            virtualUs.store(static_cast<uint32_t>(elapsedFrames * 1000000 / 48000));
        }
    }
    packetThread.join();
    EXPECT_EQ(outOfRange, 0u);
    EXPECT_LE(maxLevel, 1.0f);
    EXPECT_GT(audioBlocks, 1000u);
    EXPECT_LE(JitterBufferProbe::depth(PlaybackAdapterProbe::jitterBuffer(adapter)),
              JitterBuffer::kMaxWaiting);
    std::printf("adapter stress: %zu messages, %zu blocks with audio at their end\n", sends.size(),
                audioBlocks);
}

}  // namespace
}  // namespace duetline
