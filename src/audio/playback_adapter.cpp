#include "audio/playback_adapter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/audio_packet.h"
#include "audio/level_meter.h"

namespace duetline {

namespace {

// Frame `i` of a crossfade from `before` to `after` over PlaybackAdapter::kCrossfadeFrames.
float blend(float before, float after, size_t i) {
    const float w =
        static_cast<float>(i + 1) / static_cast<float>(PlaybackAdapter::kCrossfadeFrames + 1);
    return (1.0f - w) * before + w * after;
}

}  // namespace

PlaybackAdapter::PlaybackAdapter(PlayoutStats* playoutStats, std::atomic<float>* receivedLevel)
    : jitter(kSlotCount),
      pcm((kFrameSamplesPerChannel + kLongestPeriodFrames) * kChannelCount, 0.0f),
      history(kHistoryFrames * kChannelCount, 0.0f),
      nextPcm(kFrameSamplesInterleaved, 0.0f),
      stats(playoutStats),
      level(receivedLevel) {
    decoder = AudioDecoder::create(kSampleRateHz, static_cast<int32_t>(kChannelCount));
}

void PlaybackAdapter::setClock(std::function<uint32_t()> nowMs) {
    clock = std::move(nowMs);
}

void PlaybackAdapter::acceptPacket(const uint8_t* data, size_t size, uint32_t arrivalMs) {
    received.fetch_add(1, std::memory_order_relaxed);
    countSpacing(arrivalMs);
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
        lateArrivals.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    jitter.fileAudio(message.sequence, message.timestamp, message.payload, message.payloadSize);
}

void PlaybackAdapter::countSpacing(uint32_t arrivalMs) {
    const uint32_t previous = lastArrivalMs.exchange(arrivalMs, std::memory_order_relaxed);
    if (stats == nullptr || !anyArrival.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    constexpr auto kFrame = static_cast<uint32_t>(kFrameMs);
    const uint32_t spacing = arrivalMs - previous;
    stats->spacings.fetch_add(1, std::memory_order_relaxed);
    if (spacing + kEvenSpacingToleranceMs >= kFrame &&
        spacing <= kFrame + kEvenSpacingToleranceMs) {
        stats->evenSpacings.fetch_add(1, std::memory_order_relaxed);
    }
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

    const size_t total = frameCount * kChannelCount;
    size_t written = 0;
    size_t audioFrames = 0;
    while (written < total) {
        if (readPos >= pcmFrames && !refill(now)) {
            std::fill(out + written, out + total, 0.0f);
            if (started) {
                delay.starved((total - written) / kChannelCount);
            }
            break;
        }
        if (holdFrames > 0) {
            const size_t h = static_cast<size_t>(
                std::min<uint64_t>((total - written) / kChannelCount, holdFrames));
            std::fill(out + written, out + written + h * kChannelCount, 0.0f);
            holdFrames -= h;
            written += h * kChannelCount;
            continue;
        }
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>((total - written) / kChannelCount, pcmFrames - readPos));
        std::memcpy(out + written, pcm.data() + readPos * kChannelCount,
                    n * kChannelCount * sizeof(float));
        readPos += n;
        written += n * kChannelCount;
        if (hasAudio) {
            audioFrames += n;
        }
    }
    if (const std::optional<uint32_t> waiting = jitter.waiting()) {
        const uint64_t waitingFrames =
            (pcmFrames - readPos) + uint64_t{*waiting} * kFrameSamplesPerChannel;
        delay.played(frameCount, waitingFrames);
        publishStats(waitingFrames);
    }
    return audioFrames;
}

bool PlaybackAdapter::refill(std::optional<uint32_t> now) {
    uint8_t packet[JitterBuffer::kSlotCapacity];  // on the stack: nothing allocated per frame
    uint16_t length = 0;
    bool marker = false;
    remember();
    if (!jitter.pop(packet, length, marker, now)) {
        if (started && !dry) {
            dry = true;
            if (stats != nullptr) {
                stats->underruns.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (started && conceal()) {
            return true;
        }
        // Silence; the level keeps its last value.
        repeatLag = 0;
        starved = started;
        decodedLast = false;
        pcmFrames = 0;
        readPos = 0;
        hasAudio = false;
        return false;
    }
    delay.fed();
    dry = false;
    readPos = 0;
    pcmFrames = kFrameSamplesPerChannel;
    const bool afterSilence = !decodedLast;
    hasAudio = render(packet, length, marker, pcm);
    decodedLast = hasAudio;
    if (repeatLag > 0 && hasAudio) {
        // The repeat ended on a whole period, so the frame carries on in phase; the blend
        // covers a voice whose period was changing. (Into silence the device fades.)
        for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
            pcm[k] = blend(repeated(concealedRun + k / kChannelCount, k % kChannelCount), pcm[k],
                           k / kChannelCount);
        }
    }
    repeatLag = 0;
    concealedRun = 0;
    if (hasAudio && afterSilence) {
        // Sound that starts out of silence (the call's first frame, or after a gap or the
        // joiner's mute) rises over the crossfade's length instead of starting mid-wave, which
        // clicks.
        for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
            pcm[k] = blend(0.0f, pcm[k], k / kChannelCount);
        }
    }
    if (hasAudio && length == 0) {
        concealedTotal += kFrameSamplesPerChannel;  // a number that never arrived
    }
    ++framesPlayed;
    started = true;
    if (starved) {
        starved = false;
        holdFrames = kUnderrunHoldFrames;
    }
    if (const uint64_t due = delay.cutDue(); due > 0) {
        cut.fetch_add(cutBacklog(due, now), std::memory_order_relaxed);
    } else if (const uint64_t extra = delay.growthDue(kMaxStretchFrames); extra > 0) {
        const uint64_t added = stretch(extra);
        if (added == 0) {
            delay.deferGrowth(extra);  // this frame has nothing to repeat; the next may
        }
        stretched.fetch_add(added, std::memory_order_relaxed);
    }
    publishLevel(hasAudio ? rms(pcm.data(), pcmFrames * kChannelCount) : 0.0f);
    return true;
}

bool PlaybackAdapter::conceal() {
    if (!decoder || !decodedLast || concealedRun >= kMaxConcealedFrames) {
        return false;
    }
    if (concealedRun == 0) {
        repeatLag = endingPeriod(history.data(), kHistoryFrames, kShortestPeriodFrames);
    }
    size_t frames = kConcealFrames;
    if (repeatLag > 0) {
        // The decoder is left where it was: the late packet, when it comes, is decoded as the
        // next one, and nothing is skipped.
        // The last step fades out to silence: it need not end on a whole period.
        frames = static_cast<size_t>(
            std::min<uint64_t>(repeatLag * std::max<size_t>(1, kConcealFrames / repeatLag),
                               kMaxConcealedFrames - concealedRun));
        for (size_t k = 0; k < frames * kChannelCount; ++k) {
            pcm[k] = repeated(concealedRun + k / kChannelCount, k % kChannelCount);
        }
        pcmRepeated = true;
    } else {
        // The decoder carries on from the last frame it made, and the late packet is decoded
        // after this as after any loss.
        decoder->decode(nullptr, 0, pcm.data(), static_cast<int32_t>(frames), false);
    }
    concealedRun += frames;
    concealedTotal += frames;
    delay.starved(frames);
    readPos = 0;
    pcmFrames = frames;
    hasAudio = true;
    return true;
}

float PlaybackAdapter::repeated(uint64_t at, size_t channel) const {
    const size_t from = kHistoryFrames - repeatLag + static_cast<size_t>(at % repeatLag);
    float gain = 1.0f;
    if (at >= kMaxConcealedFrames) {
        gain = 0.0f;
    } else if (at > kFullConcealFrames) {
        gain = static_cast<float>(kMaxConcealedFrames - at) /
               static_cast<float>(kMaxConcealedFrames - kFullConcealFrames);
    }
    return gain * history[from * kChannelCount + channel];
}

void PlaybackAdapter::remember() {
    const size_t frames = static_cast<size_t>(std::min<uint64_t>(pcmFrames, kHistoryFrames));
    if (pcmRepeated || frames == 0) {
        pcmRepeated = false;
        return;
    }
    const auto kept = static_cast<std::ptrdiff_t>((kHistoryFrames - frames) * kChannelCount);
    std::copy(history.end() - kept, history.end(), history.begin());
    const size_t first = static_cast<size_t>(pcmFrames) - frames;
    std::copy(pcm.begin() + static_cast<std::ptrdiff_t>(first * kChannelCount),
              pcm.begin() + static_cast<std::ptrdiff_t>(pcmFrames * kChannelCount),
              history.begin() + kept);
}

uint64_t PlaybackAdapter::stretch(uint64_t extra) {
    std::copy(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(kFrameSamplesInterleaved),
              nextPcm.begin());
    const size_t added = repeatPeriod(nextPcm.data(), kFrameSamplesPerChannel, pcm.data(),
                                      static_cast<size_t>(extra));
    if (added > 0) {
        pcmFrames = kFrameSamplesPerChannel + added;
    }
    return added;
}

uint64_t PlaybackAdapter::cutBacklog(uint64_t frames, std::optional<uint32_t> now) {
    // Sound is shortened by whole periods of itself, so its pitch and phase carry on; only a
    // pause is cut as it comes, by whole frames if need be. What cannot go now goes later.
    if (hasAudio && !nearSilence(pcm.data(), kFrameSamplesPerChannel)) {
        std::copy(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(kFrameSamplesInterleaved),
                  nextPcm.begin());
        const size_t dropped = dropPeriods(nextPcm.data(), kFrameSamplesPerChannel, pcm.data(),
                                           static_cast<size_t>(frames));
        if (dropped == 0) {
            std::copy(nextPcm.begin(), nextPcm.end(), pcm.begin());
        }
        pcmFrames = kFrameSamplesPerChannel - dropped;
        if (frames > dropped) {
            delay.deferCut(frames - dropped);
        }
        return dropped;
    }
    uint8_t packet[JitterBuffer::kSlotCapacity];
    uint16_t length = 0;
    bool marker = false;
    uint64_t done = 0;
    // Whole frames, as many as are due and waiting: this one's opening leads into the next
    // one's, so both edges stay continuous, and the decoder still sees every packet in order.
    // With nothing waiting the pop gives nothing and this frame is cut into instead.
    while (frames - done >= kFrameSamplesPerChannel && jitter.pop(packet, length, marker, now)) {
        hasAudio = render(packet, length, marker, nextPcm) || hasAudio;
        for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
            pcm[k] = blend(pcm[k], nextPcm[k], k / kChannelCount);
        }
        std::copy(nextPcm.begin() + kCrossfadeFrames * kChannelCount, nextPcm.end(),
                  pcm.begin() + kCrossfadeFrames * kChannelCount);
        done += kFrameSamplesPerChannel;
    }
    if (done > 0 && frames - done < PlayoutDelay::kLeastCutFrames) {
        return done;
    }
    // Part of this frame: its opening leads into the audio after the cut.
    const size_t skip = static_cast<size_t>(
        std::min<uint64_t>(frames - done, kFrameSamplesPerChannel - kCrossfadeFrames));
    for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
        pcm[k] = blend(pcm[k], pcm[k + skip * kChannelCount], k / kChannelCount);
    }
    std::copy(pcm.begin() + (skip + kCrossfadeFrames) * kChannelCount,
              pcm.begin() + kFrameSamplesPerChannel * kChannelCount,
              pcm.begin() + kCrossfadeFrames * kChannelCount);
    pcmFrames = kFrameSamplesPerChannel - skip;
    return done + skip;
}

bool PlaybackAdapter::render(const uint8_t* packet, uint16_t length, bool marker,
                             std::vector<float>& into) {
    if (marker || !decoder) {
        std::fill(into.begin(), into.end(), 0.0f);
        return false;
    }
    // An empty payload is a lost frame, which the decoder conceals.
    decoder->decode(length > 0 ? packet : nullptr, length, into.data(),
                    static_cast<int32_t>(kFrameSamplesPerChannel), false);
    return true;
}

void PlaybackAdapter::publishStats(uint64_t waitingFrames) {
    const uint64_t targetFrames = delay.targetFrames();
    target.store(targetFrames, std::memory_order_relaxed);
    concealed.store(concealedTotal, std::memory_order_relaxed);
    if (stats == nullptr) {
        return;
    }
    constexpr float kFramesPerMs = kSampleRateHz / 1000.0f;
    stats->framesPlayed.store(framesPlayed, std::memory_order_relaxed);
    stats->framesConcealed.store(concealedTotal / kFrameSamplesPerChannel,
                                 std::memory_order_relaxed);
    stats->framesLate.store(lateArrivals.load(std::memory_order_relaxed) + jitter.droppedCount(),
                            std::memory_order_relaxed);
    stats->framesCut.store(cut.load(std::memory_order_relaxed) / kFrameSamplesPerChannel,
                           std::memory_order_relaxed);
    stats->targetDelayMs.store(static_cast<float>(targetFrames) / kFramesPerMs,
                               std::memory_order_relaxed);
    stats->delayMs.store(static_cast<float>(waitingFrames) / kFramesPerMs,
                         std::memory_order_relaxed);
}

void PlaybackAdapter::publishLevel(float frameLevel) {
    if (level != nullptr) {
        level->exchange(frameLevel);
    }
}

}  // namespace duetline
