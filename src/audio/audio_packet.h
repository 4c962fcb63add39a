#pragma once
// The bytes of one message on the "audio" channel: a 6-byte header (sequence number, sender
// milliseconds, both little-endian) followed by one Opus packet, or a single 0x00 byte that
// stands for a 20 ms frame of silence. The send loop writes it and the receive path reads it;
// the peer link carries it as opaque bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace duetline {

constexpr size_t kAudioHeaderSize = 6;
// Longest message the receiver accepts, header included.
constexpr size_t kMaxAudioMessageSize = 1500;
constexpr uint8_t kSilenceMarker = 0x00;

enum class MessageKind { Audio, Silence, Malformed };

struct ReceivedMessage {
    MessageKind kind = MessageKind::Malformed;
    // Audio messages only.
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    const uint8_t* payload = nullptr;  // points into the message; may be empty
    size_t payloadSize = 0;
};

// The header fields start at odd offsets, so they are read byte by byte, never in place.
inline uint16_t readLe16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline uint32_t readLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// The timestamp field of any message long enough to have one, whatever its class: the receiver
// fixes its clock baseline from the first such message, even one it then drops as too long.
inline std::optional<uint32_t> headerTimestamp(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kAudioHeaderSize) {
        return std::nullopt;
    }
    return readLe32(data + 2);
}

inline ReceivedMessage classifyMessage(const uint8_t* data, size_t size) {
    ReceivedMessage message;
    if (data == nullptr) {
        return message;
    }
    if (size == 1) {
        if (data[0] == kSilenceMarker) {
            message.kind = MessageKind::Silence;
        }
        return message;
    }
    if (size < kAudioHeaderSize || size > kMaxAudioMessageSize) {
        return message;
    }
    message.kind = MessageKind::Audio;
    message.sequence = readLe16(data);
    message.timestamp = readLe32(data + 2);
    message.payload = data + kAudioHeaderSize;
    message.payloadSize = size - kAudioHeaderSize;
    return message;
}

// Replaces the contents of `message`; its capacity is reused, so a message kept from tick to
// tick stops allocating once it has held the largest frame.
inline void writeAudioMessage(std::vector<uint8_t>& message, uint16_t sequence,
                              uint32_t timestampMs, const uint8_t* payload, size_t payloadSize) {
    if (payload == nullptr) {
        payloadSize = 0;
    }
    message.resize(kAudioHeaderSize + payloadSize);
    message[0] = static_cast<uint8_t>(sequence & 0xFF);
    message[1] = static_cast<uint8_t>(sequence >> 8);
    for (size_t i = 0; i < 4; ++i) {
        message[2 + i] = static_cast<uint8_t>((timestampMs >> (8 * i)) & 0xFF);
    }
    if (payloadSize > 0) {
        std::memcpy(message.data() + kAudioHeaderSize, payload, payloadSize);
    }
}

inline void writeSilenceMessage(std::vector<uint8_t>& message) {
    message.resize(1);  // keeps the capacity
    message[0] = kSilenceMarker;
}

}  // namespace duetline
