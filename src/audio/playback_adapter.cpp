#include "audio/playback_adapter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/level_meter.h"
#include "peer/audio_packet.h"

namespace duetline {

PlaybackAdapter::PlaybackAdapter(CallStatus* callStatus)
    : jitter(kSlotCount), pcm(kFrameSamples * kChannels, 0.0f), status(callStatus) {
    decoder = AudioDecoder::create(48000, static_cast<int32_t>(kChannels));
}

void PlaybackAdapter::setClock(std::function<uint32_t()> nowMs) {
    clock = std::move(nowMs);
}

void PlaybackAdapter::acceptPacket(const uint8_t* data, size_t size, uint32_t arrivalMs) {
    lastArrival.store(arrivalMs, std::memory_order_relaxed);
    received.fetch_add(1, std::memory_order_relaxed);
    // The first message with a header fixes the baseline, even one dropped below as too long.
    if (!offsetKnown.load(std::memory_order_relaxed)) {
        if (const std::optional<uint32_t> timestamp = headerTimestamp(data, size)) {
            clockOffset.store(static_cast<int64_t>(arrivalMs) - static_cast<int64_t>(*timestamp),
                              std::memory_order_relaxed);
            // Released before any audio packet is filed, so a reader that sees the packet
            // can also see the baseline.
            offsetKnown.store(true, std::memory_order_release);
        }
    }

    const ReceivedMessage message = classifyMessage(data, size);
    switch (message.kind) {
        case MessageKind::Silence:
            jitter.fileSilence();
            return;
        case MessageKind::Malformed:
            return;
        case MessageKind::Audio:
            break;
    }

    // Formed from wrapping 32-bit counts and read as signed: a packet that came sooner after
    // its timestamp than the first one did is early, not 49 days late.
    const uint32_t offset = static_cast<uint32_t>(clockOffset.load(std::memory_order_relaxed));
    const auto lateness = static_cast<int32_t>(arrivalMs - message.timestamp - offset);
    if (lateness > kMaxLatenessMs) {
        return;
    }
    jitter.fileAudio(message.sequence, message.timestamp, message.payload, message.payloadSize);
}

size_t PlaybackAdapter::readFrames(float* out, size_t frameCount) {
    if (out == nullptr) {
        return 0;
    }
    // Once per call. Without a baseline yet, no packet the buffer can show counts as old.
    std::optional<uint32_t> now;
    if (offsetKnown.load(std::memory_order_acquire)) {
        const uint32_t host = clock ? clock() : 0;
        now = host - static_cast<uint32_t>(clockOffset.load(std::memory_order_relaxed));
    }

    const size_t total = frameCount * kChannels;
    size_t written = 0;
    size_t audioFrames = 0;
    while (written < total) {
        if (readPos >= pcmFrames && !refill(now)) {
            std::fill(out + written, out + total, 0.0f);
            break;
        }
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>((total - written) / kChannels, pcmFrames - readPos));
        std::memcpy(out + written, pcm.data() + readPos * kChannels, n * kChannels * sizeof(float));
        readPos += n;
        written += n * kChannels;
        if (hasAudio) {
            audioFrames += n;
        }
    }
    return audioFrames;
}

bool PlaybackAdapter::refill(std::optional<uint32_t> now) {
    uint8_t packet[JitterBuffer::kSlotCapacity];  // on the stack: nothing allocated per frame
    uint16_t length = 0;
    bool marker = false;
    if (!jitter.pop(packet, length, marker, now)) {
        // Underrun: silence, not concealment; the level keeps its last value.
        pcmFrames = 0;
        readPos = 0;
        hasAudio = false;
        return false;
    }
    readPos = 0;
    pcmFrames = kFrameSamples;
    if (marker || !decoder) {
        std::fill(pcm.begin(), pcm.end(), 0.0f);
        hasAudio = false;
        publishLevel(0.0f);
        return true;
    }
    // An empty payload is a lost frame, which the decoder conceals.
    decoder->decode(length > 0 ? packet : nullptr, length, pcm.data(),
                    static_cast<int32_t>(kFrameSamples), false);
    hasAudio = true;
    publishLevel(rms(pcm.data(), pcm.size()));
    return true;
}

void PlaybackAdapter::publishLevel(float level) {
    if (status != nullptr) {
        status->receivedLevel.exchange(level);
    }
}

}  // namespace duetline
