#include "audio/playback_adapter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/level_meter.h"
#include "peer/audio_packet.h"

namespace duetline {

PlaybackAdapter::PlaybackAdapter(CallStatus* callStatus)
    : jitter(kSlotCount),
      pcm(kFrameSamples * kChannels, 0.0f),
      nextPcm(kFrameSamples * kChannels, 0.0f),
      status(callStatus) {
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
        if (holdFrames > 0) {
            const size_t h =
                static_cast<size_t>(std::min<uint64_t>((total - written) / kChannels, holdFrames));
            std::fill(out + written, out + written + h * kChannels, 0.0f);
            holdFrames -= h;
            written += h * kChannels;
            continue;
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
    if (const std::optional<uint32_t> waiting = jitter.waiting()) {
        delay.played(frameCount, (pcmFrames - readPos) + uint64_t{*waiting} * kFrameSamples);
    }
    return audioFrames;
}

bool PlaybackAdapter::refill(std::optional<uint32_t> now) {
    uint8_t packet[JitterBuffer::kSlotCapacity];  // on the stack: nothing allocated per frame
    uint16_t length = 0;
    bool marker = false;
    if (!jitter.pop(packet, length, marker, now)) {
        // Underrun: silence, not concealment; the level keeps its last value.
        delay.underrun();
        starved = started;
        pcmFrames = 0;
        readPos = 0;
        hasAudio = false;
        return false;
    }
    readPos = 0;
    pcmFrames = kFrameSamples;
    hasAudio = render(packet, length, marker, pcm);
    started = true;
    if (starved) {
        starved = false;
        holdFrames = kUnderrunHoldFrames;
    }
    if (const uint64_t due = delay.cutDue(); due > 0) {
        cut.fetch_add(cutBacklog(due, now), std::memory_order_relaxed);
    }
    publishLevel(hasAudio ? rms(pcm.data(), pcmFrames * kChannels) : 0.0f);
    return true;
}

uint64_t PlaybackAdapter::cutBacklog(uint64_t frames, std::optional<uint32_t> now) {
    const auto blend = [](float before, float after, size_t i) {
        const float w = static_cast<float>(i + 1) / static_cast<float>(kCrossfadeFrames + 1);
        return (1.0f - w) * before + w * after;
    };
    uint8_t packet[JitterBuffer::kSlotCapacity];
    uint16_t length = 0;
    bool marker = false;
    // With nothing waiting the pop gives nothing and this frame is cut into instead.
    if (frames >= kFrameSamples && jitter.pop(packet, length, marker, now)) {
        // A whole frame: this one's opening leads into the next one's, so both edges stay
        // continuous, and the decoder still sees every packet in order.
        hasAudio = render(packet, length, marker, nextPcm) || hasAudio;
        for (size_t k = 0; k < kCrossfadeFrames * kChannels; ++k) {
            pcm[k] = blend(pcm[k], nextPcm[k], k / kChannels);
        }
        std::copy(nextPcm.begin() + kCrossfadeFrames * kChannels, nextPcm.end(),
                  pcm.begin() + kCrossfadeFrames * kChannels);
        return kFrameSamples;
    }
    // Part of this frame: its opening leads into the audio after the cut.
    const size_t skip =
        static_cast<size_t>(std::min<uint64_t>(frames, kFrameSamples - kCrossfadeFrames));
    for (size_t k = 0; k < kCrossfadeFrames * kChannels; ++k) {
        pcm[k] = blend(pcm[k], pcm[k + skip * kChannels], k / kChannels);
    }
    std::copy(pcm.begin() + (skip + kCrossfadeFrames) * kChannels, pcm.end(),
              pcm.begin() + kCrossfadeFrames * kChannels);
    pcmFrames = kFrameSamples - skip;
    return skip;
}

bool PlaybackAdapter::render(const uint8_t* packet, uint16_t length, bool marker,
                             std::vector<float>& into) {
    if (marker || !decoder) {
        std::fill(into.begin(), into.end(), 0.0f);
        return false;
    }
    // An empty payload is a lost frame, which the decoder conceals.
    decoder->decode(length > 0 ? packet : nullptr, length, into.data(),
                    static_cast<int32_t>(kFrameSamples), false);
    return true;
}

void PlaybackAdapter::publishLevel(float level) {
    if (status != nullptr) {
        status->receivedLevel.exchange(level);
    }
}

}  // namespace duetline
