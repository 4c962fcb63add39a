/*
 * Checks an Opus decoder wrapper by feeding it packets made by the matching encoder, then looking
 * at both the returned frame size and the floats written. encodeFrames supplies consecutive
 * packets from one encoder, and outputBuffer pads the output with sentinels so that writes past
 * the end show. The tests go from creation limits through normal decoding, concealment and Opus
 * errors to moved-from objects. Frame sizes count samples per channel, while buffer sizes count
 * interleaved floats, twice as many in stereo.
 */
#include "audio/audio_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/audio_format.h"
#include "audio/test_frames.h"

namespace duetline {
namespace {

constexpr auto kFrame = static_cast<int32_t>(kFrameSamplesPerChannel);
constexpr int32_t kSamples = kFrame * 2;
// Lies far outside the decoder's -1.0 to 1.0 range and is exact in a float, so comparing with ==
// is reliable.
constexpr float kSentinel = 12345.0f;

// One 20 ms stereo frame: a square wave at full scale (amplitude 1.0), or a quiet sine.
std::vector<std::vector<uint8_t>> encodeFrames(bool square, int32_t count) {
    // One encoder makes the whole run, so later packets build on earlier ones and are meant to be
    // decoded in order.
    std::optional<AudioEncoder> encoder = AudioEncoder::create(48000, 2, 64000);
    // ASSERT_TRUE needs a function returning void, so a failed create is only recorded here; the
    // loop condition then keeps the empty optional from being dereferenced, and the result is an
    // empty list.
    EXPECT_TRUE(encoder.has_value());
    std::vector<std::vector<uint8_t>> packets;
    for (int32_t f = 0; encoder && f < count; ++f) {
        std::vector<uint8_t> packet(1500);
        const int32_t n =
            encoder->encode(test::testFrame(square, static_cast<size_t>(f), 0.25f).data(), kFrame,
                            packet.data(), static_cast<int32_t>(packet.size()));
        EXPECT_GT(n, 0);
        // A negative error cast straight to size_t would ask for a huge resize; raised to 0 it
        // leaves an empty packet, so the list still gets its entry.
        packet.resize(static_cast<size_t>(std::max(n, 0)));
        packets.push_back(packet);
    }
    return packets;
}

// Output buffer with room for one frame and sentinels behind it.
std::vector<float> outputBuffer(float fill) {
    std::vector<float> pcm(kSamples + 16, kSentinel);
    std::fill(pcm.begin(), pcm.begin() + kSamples, fill);
    return pcm;
}

void expectSentinelsIntact(const std::vector<float>& pcm) {
    for (size_t i = kSamples; i < pcm.size(); ++i) {
        ASSERT_EQ(pcm[i], kSentinel) << "sample " << i << " written past the frame";
    }
}

TEST(AudioDecoderTest, CreateAcceptsOnlyWhatOpusAccepts) {
    struct Case {
        int32_t rate;
        int32_t channels;
        bool ok;
    };
    for (const Case& c :
         {Case{48000, 2, true}, Case{48000, 1, true}, Case{16000, 2, true}, Case{44100, 2, false},
          Case{48000, 3, false}, Case{48000, 0, false}, Case{0, 2, false}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels");
        const std::optional<AudioDecoder> decoder = AudioDecoder::create(c.rate, c.channels);
        EXPECT_EQ(decoder.has_value(), c.ok);
        if (decoder) {
            EXPECT_EQ(decoder->channelCount(), c.channels);
        }
    }
}

TEST(AudioDecoderTest, DecodesRealPacketsClampedToFullScale) {
    std::optional<AudioDecoder> decoder = AudioDecoder::create(48000, 2);
    ASSERT_TRUE(decoder.has_value());
    float peak = 0.0f;
    double energy = 0.0;
    // A full-scale square overshoots when coded; the decoder must cut it back to +-1.0.
    for (const std::vector<uint8_t>& packet : encodeFrames(true, 25)) {
        // A fresh sentinel fill for each packet makes a sample the decoder skipped fail the upper
        // bound below.
        std::vector<float> pcm = outputBuffer(kSentinel);
        ASSERT_EQ(decoder->decode(packet.data(), static_cast<int32_t>(packet.size()), pcm.data(),
                                  kFrame, false),
                  kFrame);
        expectSentinelsIntact(pcm);
        for (int32_t i = 0; i < kSamples; ++i) {
            ASSERT_GE(pcm[i], -1.0f);
            ASSERT_LE(pcm[i], 1.0f);
            peak = std::max(peak, std::fabs(pcm[i]));
            energy += static_cast<double>(pcm[i]) * pcm[i];
        }
    }
    // Dividing by a fixed 25 frames means missing packets pull the mean down; with no packets at
    // all the loop is skipped, energy is 0 and this fails.
    EXPECT_GT(energy / (25.0 * kSamples), 0.5);  // it really is the loud square
    EXPECT_EQ(peak, 1.0f);                       // and the overshoot was clamped
}

// Loss and concealment: every way of saying "no packet" decodes a lost frame of 960 samples,
// as does asking for the in-band redundancy of a real packet.
TEST(AudioDecoderTest, LostFramesAreConcealed) {
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, 10);
    ASSERT_EQ(packets.size(), 10u);
    struct Case {
        const char* name;
        bool nullData;
        int32_t length;  // -1: the packet's own length
        bool fec;
    };
    for (const Case& c :
         {Case{"null", true, 0, false}, Case{"zero length", false, 0, false},
          Case{"negative length", false, -5, false}, Case{"null with fec asked", true, 0, true},
          Case{"fec of next packet", false, -1, true}}) {
        SCOPED_TRACE(c.name);
        // Concealment draws on decoder state, so each case gets its own decoder and the same eight
        // packets of history.
        std::optional<AudioDecoder> decoder = AudioDecoder::create(48000, 2);
        ASSERT_TRUE(decoder.has_value());
        std::vector<float> pcm = outputBuffer(0.0f);
        for (size_t f = 0; f < 8; ++f) {  // some history to conceal from
            ASSERT_EQ(decoder->decode(packets[f].data(), static_cast<int32_t>(packets[f].size()),
                                      pcm.data(), kFrame, false),
                      kFrame);
        }
        // The history left real samples here; overwriting them lets the loop below tell written
        // from untouched output.
        std::fill(pcm.begin(), pcm.begin() + kSamples, kSentinel);
        // Packets 0 to 7 were decoded and 8 is treated as lost, so 9 is the one whose redundancy
        // would cover the gap.
        const std::vector<uint8_t>& next = packets[9];
        const int32_t length = c.length < 0 ? static_cast<int32_t>(next.size()) : c.length;
        EXPECT_EQ(
            decoder->decode(c.nullData ? nullptr : next.data(), length, pcm.data(), kFrame, c.fec),
            kFrame);
        expectSentinelsIntact(pcm);
        for (int32_t i = 0; i < kSamples; ++i) {
            ASSERT_NE(pcm[i], kSentinel) << "sample " << i << " not written";
            ASSERT_LE(std::fabs(pcm[i]), 1.0f);
        }
    }
}

// Opus errors come out as a frame of silence and the frame size, never as garbage.
TEST(AudioDecoderTest, ErrorsGiveSilence) {
    const std::vector<std::vector<uint8_t>> packets = encodeFrames(false, 1);
    ASSERT_EQ(packets.size(), 1u);
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        int32_t frameSize;
    };
    const std::vector<Case> cases{
        // Code 3 (arbitrary frame count) announcing zero frames.
        {"invalid packet", {0xFF, 0x00}, kFrame},
        // A 20 ms packet into room for 10 ms.
        {"buffer too small", packets[0], kFrame / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<AudioDecoder> decoder = AudioDecoder::create(48000, 2);
        ASSERT_TRUE(decoder.has_value());
        // For half a frame this is 480 * 2 = 960 floats, so the sentinels must start there and not
        // at kSamples, where outputBuffer puts them.
        const int32_t capacity = c.frameSize * 2;
        std::vector<float> pcm(static_cast<size_t>(capacity) + 16, kSentinel);
        // A non-zero fill proves that the silence was written and not just left over.
        std::fill(pcm.begin(), pcm.begin() + capacity, 0.75f);
        EXPECT_EQ(decoder->decode(c.packet.data(), static_cast<int32_t>(c.packet.size()),
                                  pcm.data(), c.frameSize, false),
                  c.frameSize);
        for (int32_t i = 0; i < capacity; ++i) {
            ASSERT_EQ(pcm[i], 0.0f) << "sample " << i;
        }
        for (size_t i = static_cast<size_t>(capacity); i < pcm.size(); ++i) {
            ASSERT_EQ(pcm[i], kSentinel) << "sample " << i;
        }
    }
}

TEST(AudioDecoderTest, MovedFromDecoderReportsNoDecoderAndLeavesOutput) {
    std::optional<AudioDecoder> first = AudioDecoder::create(48000, 2);
    std::optional<AudioDecoder> second = AudioDecoder::create(48000, 2);
    ASSERT_TRUE(first && second);
    // Moving out of *first leaves the optional engaged, so calling through first-> below is still
    // legal.
    AudioDecoder taken = std::move(*first);
    *second = std::move(taken);  // releases the decoder second held
    std::vector<float> pcm = outputBuffer(0.5f);
    // A null packet asks a working decoder for concealment and gives kFrame, as the last line
    // shows; -1 therefore comes from the missing decoder.
    EXPECT_EQ(first->decode(nullptr, 0, pcm.data(), kFrame, false), -1);
    EXPECT_EQ(taken.decode(nullptr, 0, pcm.data(), kFrame, false), -1);
    EXPECT_TRUE(
        std::all_of(pcm.begin(), pcm.begin() + kSamples, [](float x) { return x == 0.5f; }));
    expectSentinelsIntact(pcm);
    EXPECT_EQ(second->decode(nullptr, 0, pcm.data(), kFrame, false), kFrame);
}

}  // namespace
}  // namespace duetline
