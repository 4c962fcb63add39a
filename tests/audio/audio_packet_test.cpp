/*
 * Builds audio and silence messages with the writers and reads them back with classifyMessage and
 * headerTimestamp, next to hand-made buffers at the edges of the accepted lengths. The layout held
 * fixed is a six-byte little-endian header, sequence then timestamp, followed by the payload; a
 * single zero byte means silence.
 */
#include "audio/audio_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duetline {
namespace {

struct ClassifyCase {
    size_t size;
    uint8_t firstByte;
    MessageKind kind;
};

TEST(AudioPacketTest, ClassifiesByLengthAndFirstByte) {
    // The rows sit on both sides of each limit: 5 and 6, 1500 and 1501. The first byte decides
    // only at length 1; from 6 bytes on it is the low byte of the sequence, so 0x00 and 0xFF are
    // both audio.
    const std::vector<ClassifyCase> cases = {
        {0, 0x00, MessageKind::Malformed},    {1, 0x00, MessageKind::Silence},
        {1, 0x01, MessageKind::Malformed},    {1, 0xFF, MessageKind::Malformed},
        {2, 0x00, MessageKind::Malformed},    {3, 0x00, MessageKind::Malformed},
        {4, 0x00, MessageKind::Malformed},    {5, 0x00, MessageKind::Malformed},
        {6, 0x00, MessageKind::Audio},        {6, 0xFF, MessageKind::Audio},
        {7, 0x00, MessageKind::Audio},        {1500, 0x00, MessageKind::Audio},
        {1501, 0x00, MessageKind::Malformed}, {4000, 0x00, MessageKind::Malformed},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " first byte " +
                     std::to_string(c.firstByte));
        // The extra byte also gives the size 0 row a real pointer, so it tests the length and not
        // the null check.
        std::vector<uint8_t> message(c.size + 1, 0xAB);  // one byte past the end, never read
        if (c.size > 0) {
            message[0] = c.firstByte;
        }
        const ReceivedMessage received = classifyMessage(message.data(), c.size);
        EXPECT_EQ(received.kind, c.kind);
        if (c.kind == MessageKind::Audio) {
            // The payload points into the message instead of being a copy, so it is valid only
            // while that buffer is. At size 6 it is non-null with length 0.
            EXPECT_EQ(received.payload, message.data() + kAudioHeaderSize);
            EXPECT_EQ(received.payloadSize, c.size - kAudioHeaderSize);
        } else {
            EXPECT_EQ(received.payload, nullptr);
            EXPECT_EQ(received.payloadSize, 0u);
        }
    }
    EXPECT_EQ(classifyMessage(nullptr, 10).kind, MessageKind::Malformed);
    EXPECT_EQ(classifyMessage(nullptr, 1).kind, MessageKind::Malformed);
}

TEST(AudioPacketTest, WritesLittleEndianHeaderThenPayload) {
    const std::vector<uint8_t> payload = {0x11, 0x22, 0x33};
    // The old 12 bytes must be replaced, not just overwritten at the front: the result is 6 + 3 =
    // 9 bytes with no 9s left at the end.
    std::vector<uint8_t> message = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};  // longer than needed
    writeAudioMessage(message, 0x1234, 0xA1B2C3D4u, payload.data(), payload.size());
    const std::vector<uint8_t> expected = {0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0x11, 0x22, 0x33};
    EXPECT_EQ(message, expected);

    const ReceivedMessage received = classifyMessage(message.data(), message.size());
    ASSERT_EQ(received.kind, MessageKind::Audio);
    EXPECT_EQ(received.sequence, 0x1234);
    EXPECT_EQ(received.timestamp, 0xA1B2C3D4u);
    ASSERT_EQ(received.payloadSize, payload.size());
    EXPECT_EQ(std::vector<uint8_t>(received.payload, received.payload + received.payloadSize),
              payload);

    // The length of 5 is ignored when the pointer is null.
    writeAudioMessage(message, 7, 8, nullptr, 5);  // no payload pointer: header only
    EXPECT_EQ(message.size(), kAudioHeaderSize);
    writeSilenceMessage(message);
    EXPECT_EQ(message, std::vector<uint8_t>{0x00});
    EXPECT_EQ(classifyMessage(message.data(), message.size()).kind, MessageKind::Silence);
}

TEST(AudioPacketTest, SequenceWrapsFrom65535ToZero) {
    const uint8_t payload = 0x5A;
    std::vector<uint8_t> message;
    uint16_t sequence = 65535;
    writeAudioMessage(message, sequence, 0, &payload, 1);
    EXPECT_EQ(classifyMessage(message.data(), message.size()).sequence, 65535);
    // Unsigned 16-bit arithmetic wraps 65535 to 0. The message then begins with a zero byte as
    // silence does, but is 7 bytes long.
    ++sequence;
    writeAudioMessage(message, sequence, 0, &payload, 1);
    EXPECT_EQ(message[0], 0x00);
    EXPECT_EQ(message[1], 0x00);
    EXPECT_EQ(classifyMessage(message.data(), message.size()).sequence, 0);
}

// The timestamp fills bytes 2 to 5, lowest first, so 78 56 34 12 reads as 0x12345678. Unlike
// classifyMessage, headerTimestamp has no upper limit and still reads a 1501-byte message that is
// classed as malformed.
TEST(AudioPacketTest, HeaderTimestampReadsAnyMessageOfSixBytesOrMore) {
    std::vector<uint8_t> message(1501, 0);
    message[2] = 0x78;
    message[3] = 0x56;
    message[4] = 0x34;
    message[5] = 0x12;
    // Read at an odd offset of the buffer as well, where a wide load in place would be unaligned.
    std::vector<uint8_t> shifted(message.size() + 1, 0);
    std::copy(message.begin(), message.end(), shifted.begin() + 1);
    for (size_t size : {size_t{6}, size_t{1500}, size_t{1501}}) {
        EXPECT_EQ(headerTimestamp(message.data(), size), 0x12345678u);
        EXPECT_EQ(headerTimestamp(shifted.data() + 1, size), 0x12345678u);
    }
    EXPECT_EQ(classifyMessage(message.data(), 1501).kind, MessageKind::Malformed);
    // Five bytes cut off the last byte of the timestamp, so there is no value at all instead of a
    // partial one.
    EXPECT_FALSE(headerTimestamp(message.data(), 5).has_value());
    EXPECT_FALSE(headerTimestamp(nullptr, 10).has_value());
}

}  // namespace
}  // namespace duetline
