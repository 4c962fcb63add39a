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
    : jitter_(kSlotCount),
      pcm_((kFrameSamplesPerChannel + kLongestPeriodFrames) * kChannelCount, 0.0f),
      history_(kHistoryFrames * kChannelCount, 0.0f),
      nextPcm_(kFrameSamplesInterleaved, 0.0f),
      stats_(playoutStats),
      level_(receivedLevel) {
    decoder_ = AudioDecoder::create(kSampleRateHz, static_cast<int32_t>(kChannelCount));
}

void PlaybackAdapter::setClock(std::function<uint32_t()> nowMs) {
    clock_ = std::move(nowMs);
}

void PlaybackAdapter::acceptPacket(const uint8_t* data, size_t size, uint32_t arrivalMs) {
    received_.fetch_add(1, std::memory_order_relaxed);
    countSpacing(arrivalMs);
    // The first message with a header fixes the baseline, even one dropped below as too long.
    if (!offsetKnown_.load(std::memory_order_relaxed)) {
        if (const std::optional<uint32_t> timestamp = headerTimestamp(data, size)) {
            clockOffset_.store(static_cast<int64_t>(arrivalMs) - static_cast<int64_t>(*timestamp),
                               std::memory_order_relaxed);
            // Released before any audio packet is filed, so a reader that sees the packet
            // can also see the baseline.
            offsetKnown_.store(true, std::memory_order_release);
        }
    }

    const ReceivedMessage message = classifyMessage(data, size);
    switch (message.kind) {
        case MessageKind::Silence:
            jitter_.fileSilence();
            return;
        case MessageKind::Malformed:
            return;
        case MessageKind::Audio:
            break;
    }

    // Formed from wrapping 32-bit counts and read as signed: a packet that came sooner after
    // its timestamp than the first one did is early, not 49 days late.
    const uint32_t offset = static_cast<uint32_t>(clockOffset_.load(std::memory_order_relaxed));
    const auto lateness = static_cast<int32_t>(arrivalMs - message.timestamp - offset);
    if (lateness > kMaxLatenessMs) {
        lateArrivals_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    jitter_.fileAudio(message.sequence, message.timestamp, message.payload, message.payloadSize);
}

void PlaybackAdapter::countSpacing(uint32_t arrivalMs) {
    const uint32_t previous = lastArrivalMs_.exchange(arrivalMs, std::memory_order_relaxed);
    if (stats_ == nullptr || !anyArrival_.exchange(true, std::memory_order_relaxed)) {
        return;
    }
    constexpr auto kFrame = static_cast<uint32_t>(kFrameMs);
    const uint32_t spacing = arrivalMs - previous;
    stats_->spacings.fetch_add(1, std::memory_order_relaxed);
    if (spacing + kEvenSpacingToleranceMs >= kFrame &&
        spacing <= kFrame + kEvenSpacingToleranceMs) {
        stats_->evenSpacings.fetch_add(1, std::memory_order_relaxed);
    }
}

size_t PlaybackAdapter::readFrames(float* out, size_t frameCount) {
    if (out == nullptr) {
        return 0;
    }
    // Once per call. Without a baseline yet, no packet the buffer can show counts as old.
    std::optional<uint32_t> now;
    if (offsetKnown_.load(std::memory_order_acquire)) {
        const uint32_t host = clock_ ? clock_() : 0;
        now = host - static_cast<uint32_t>(clockOffset_.load(std::memory_order_relaxed));
    }

    const size_t total = frameCount * kChannelCount;
    size_t written = 0;
    size_t audioFrames = 0;
    while (written < total) {
        if (readPos_ >= pcmFrames_ && !refill(now)) {
            std::fill(out + written, out + total, 0.0f);
            if (started_) {
                delay_.starved((total - written) / kChannelCount);
            }
            break;
        }
        if (holdFrames_ > 0) {
            const size_t h = static_cast<size_t>(
                std::min<uint64_t>((total - written) / kChannelCount, holdFrames_));
            std::fill(out + written, out + written + h * kChannelCount, 0.0f);
            holdFrames_ -= h;
            written += h * kChannelCount;
            continue;
        }
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>((total - written) / kChannelCount, pcmFrames_ - readPos_));
        std::memcpy(out + written, pcm_.data() + readPos_ * kChannelCount,
                    n * kChannelCount * sizeof(float));
        readPos_ += n;
        written += n * kChannelCount;
        if (hasAudio_) {
            audioFrames += n;
        }
    }
    if (const std::optional<uint32_t> waiting = jitter_.waiting()) {
        const uint64_t waitingFrames =
            (pcmFrames_ - readPos_) + uint64_t{*waiting} * kFrameSamplesPerChannel;
        delay_.played(frameCount, waitingFrames);
        publishStats(waitingFrames);
    }
    return audioFrames;
}

bool PlaybackAdapter::refill(std::optional<uint32_t> now) {
    uint8_t packet[JitterBuffer::kSlotCapacity];  // on the stack: nothing allocated per frame
    uint16_t length = 0;
    bool marker = false;
    remember();
    if (!jitter_.pop(packet, length, marker, now)) {
        if (started_ && !dry_) {
            dry_ = true;
            if (stats_ != nullptr) {
                stats_->underruns.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (started_ && conceal()) {
            return true;
        }
        // Silence; the level keeps its last value.
        repeatLag_ = 0;
        starved_ = started_;
        decodedLast_ = false;
        pcmFrames_ = 0;
        readPos_ = 0;
        hasAudio_ = false;
        return false;
    }
    delay_.fed();
    dry_ = false;
    readPos_ = 0;
    pcmFrames_ = kFrameSamplesPerChannel;
    const bool afterSilence = !decodedLast_;
    hasAudio_ = render(packet, length, marker, pcm_);
    decodedLast_ = hasAudio_;
    if (repeatLag_ > 0 && hasAudio_) {
        // The repeat ended on a whole period, so the frame carries on in phase; the blend
        // covers a voice whose period was changing. (Into silence the device fades.)
        for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
            pcm_[k] = blend(repeated(concealedRun_ + k / kChannelCount, k % kChannelCount), pcm_[k],
                            k / kChannelCount);
        }
    }
    repeatLag_ = 0;
    concealedRun_ = 0;
    if (hasAudio_ && afterSilence) {
        // Sound that starts out of silence (the call's first frame, or after a gap or the
        // joiner's mute) rises over the crossfade's length instead of starting mid-wave, which
        // clicks.
        for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
            pcm_[k] = blend(0.0f, pcm_[k], k / kChannelCount);
        }
    }
    if (hasAudio_ && length == 0) {
        concealedTotal_ += kFrameSamplesPerChannel;  // a number that never arrived
    }
    ++framesPlayed_;
    started_ = true;
    if (starved_) {
        starved_ = false;
        holdFrames_ = kUnderrunHoldFrames;
    }
    if (const uint64_t due = delay_.cutDue(); due > 0) {
        cut_.fetch_add(cutBacklog(due, now), std::memory_order_relaxed);
    } else if (const uint64_t extra = delay_.growthDue(kMaxStretchFrames); extra > 0) {
        const uint64_t added = stretch(extra);
        if (added == 0) {
            delay_.deferGrowth(extra);  // this frame has nothing to repeat; the next may
        }
        stretched_.fetch_add(added, std::memory_order_relaxed);
    }
    publishLevel(hasAudio_ ? rms(pcm_.data(), pcmFrames_ * kChannelCount) : 0.0f);
    return true;
}

bool PlaybackAdapter::conceal() {
    if (!decoder_ || !decodedLast_ || concealedRun_ >= kMaxConcealedFrames) {
        return false;
    }
    if (concealedRun_ == 0) {
        repeatLag_ = endingPeriod(history_.data(), kHistoryFrames, kShortestPeriodFrames);
    }
    size_t frames = kConcealFrames;
    if (repeatLag_ > 0) {
        // The decoder is left where it was: the late packet, when it comes, is decoded as the
        // next one, and nothing is skipped.
        // The last step fades out to silence: it need not end on a whole period.
        frames = static_cast<size_t>(
            std::min<uint64_t>(repeatLag_ * std::max<size_t>(1, kConcealFrames / repeatLag_),
                               kMaxConcealedFrames - concealedRun_));
        for (size_t k = 0; k < frames * kChannelCount; ++k) {
            pcm_[k] = repeated(concealedRun_ + k / kChannelCount, k % kChannelCount);
        }
        pcmRepeated_ = true;
    } else {
        // The decoder carries on from the last frame it made, and the late packet is decoded
        // after this as after any loss.
        decoder_->decode(nullptr, 0, pcm_.data(), static_cast<int32_t>(frames), false);
    }
    concealedRun_ += frames;
    concealedTotal_ += frames;
    delay_.starved(frames);
    readPos_ = 0;
    pcmFrames_ = frames;
    hasAudio_ = true;
    return true;
}

float PlaybackAdapter::repeated(uint64_t at, size_t channel) const {
    const size_t from = kHistoryFrames - repeatLag_ + static_cast<size_t>(at % repeatLag_);
    float gain = 1.0f;
    if (at >= kMaxConcealedFrames) {
        gain = 0.0f;
    } else if (at > kFullConcealFrames) {
        gain = static_cast<float>(kMaxConcealedFrames - at) /
               static_cast<float>(kMaxConcealedFrames - kFullConcealFrames);
    }
    return gain * history_[from * kChannelCount + channel];
}

void PlaybackAdapter::remember() {
    const size_t frames = static_cast<size_t>(std::min<uint64_t>(pcmFrames_, kHistoryFrames));
    if (pcmRepeated_ || frames == 0) {
        pcmRepeated_ = false;
        return;
    }
    const auto kept = static_cast<std::ptrdiff_t>((kHistoryFrames - frames) * kChannelCount);
    std::copy(history_.end() - kept, history_.end(), history_.begin());
    const size_t first = static_cast<size_t>(pcmFrames_) - frames;
    std::copy(pcm_.begin() + static_cast<std::ptrdiff_t>(first * kChannelCount),
              pcm_.begin() + static_cast<std::ptrdiff_t>(pcmFrames_ * kChannelCount),
              history_.begin() + kept);
}

uint64_t PlaybackAdapter::stretch(uint64_t extra) {
    std::copy(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(kFrameSamplesInterleaved),
              nextPcm_.begin());
    const size_t added = repeatPeriod(nextPcm_.data(), kFrameSamplesPerChannel, pcm_.data(),
                                      static_cast<size_t>(extra));
    if (added > 0) {
        pcmFrames_ = kFrameSamplesPerChannel + added;
    }
    return added;
}

uint64_t PlaybackAdapter::cutBacklog(uint64_t frames, std::optional<uint32_t> now) {
    // Sound is shortened by whole periods of itself, so its pitch and phase carry on; only a
    // pause is cut as it comes, by whole frames if need be. What cannot go now goes later.
    if (hasAudio_ && !nearSilence(pcm_.data(), kFrameSamplesPerChannel)) {
        std::copy(pcm_.begin(),
                  pcm_.begin() + static_cast<std::ptrdiff_t>(kFrameSamplesInterleaved),
                  nextPcm_.begin());
        const size_t dropped = dropPeriods(nextPcm_.data(), kFrameSamplesPerChannel, pcm_.data(),
                                           static_cast<size_t>(frames));
        if (dropped == 0) {
            std::copy(nextPcm_.begin(), nextPcm_.end(), pcm_.begin());
        }
        pcmFrames_ = kFrameSamplesPerChannel - dropped;
        if (frames > dropped) {
            delay_.deferCut(frames - dropped);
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
    while (frames - done >= kFrameSamplesPerChannel && jitter_.pop(packet, length, marker, now)) {
        hasAudio_ = render(packet, length, marker, nextPcm_) || hasAudio_;
        for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
            pcm_[k] = blend(pcm_[k], nextPcm_[k], k / kChannelCount);
        }
        std::copy(nextPcm_.begin() + kCrossfadeFrames * kChannelCount, nextPcm_.end(),
                  pcm_.begin() + kCrossfadeFrames * kChannelCount);
        done += kFrameSamplesPerChannel;
    }
    if (done > 0 && frames - done < PlayoutDelay::kLeastCutFrames) {
        return done;
    }
    // Part of this frame: its opening leads into the audio after the cut.
    const size_t skip = static_cast<size_t>(
        std::min<uint64_t>(frames - done, kFrameSamplesPerChannel - kCrossfadeFrames));
    for (size_t k = 0; k < kCrossfadeFrames * kChannelCount; ++k) {
        pcm_[k] = blend(pcm_[k], pcm_[k + skip * kChannelCount], k / kChannelCount);
    }
    std::copy(pcm_.begin() + (skip + kCrossfadeFrames) * kChannelCount,
              pcm_.begin() + kFrameSamplesPerChannel * kChannelCount,
              pcm_.begin() + kCrossfadeFrames * kChannelCount);
    pcmFrames_ = kFrameSamplesPerChannel - skip;
    return done + skip;
}

bool PlaybackAdapter::render(const uint8_t* packet, uint16_t length, bool marker,
                             std::vector<float>& into) {
    if (marker || !decoder_) {
        std::fill(into.begin(), into.end(), 0.0f);
        return false;
    }
    // An empty payload is a lost frame, which the decoder conceals.
    decoder_->decode(length > 0 ? packet : nullptr, length, into.data(),
                     static_cast<int32_t>(kFrameSamplesPerChannel), false);
    return true;
}

void PlaybackAdapter::publishStats(uint64_t waitingFrames) {
    const uint64_t targetFrames = delay_.targetFrames();
    target_.store(targetFrames, std::memory_order_relaxed);
    concealed_.store(concealedTotal_, std::memory_order_relaxed);
    if (stats_ == nullptr) {
        return;
    }
    constexpr float kFramesPerMs = kSampleRateHz / 1000.0f;
    stats_->framesPlayed.store(framesPlayed_, std::memory_order_relaxed);
    stats_->framesConcealed.store(concealedTotal_ / kFrameSamplesPerChannel,
                                  std::memory_order_relaxed);
    stats_->framesLate.store(lateArrivals_.load(std::memory_order_relaxed) + jitter_.droppedCount(),
                             std::memory_order_relaxed);
    stats_->framesCut.store(cut_.load(std::memory_order_relaxed) / kFrameSamplesPerChannel,
                            std::memory_order_relaxed);
    stats_->targetDelayMs.store(static_cast<float>(targetFrames) / kFramesPerMs,
                                std::memory_order_relaxed);
    stats_->delayMs.store(static_cast<float>(waitingFrames) / kFramesPerMs,
                          std::memory_order_relaxed);
}

void PlaybackAdapter::publishLevel(float frameLevel) {
    if (level_ != nullptr) {
        level_->exchange(frameLevel);
    }
}

}  // namespace duetline
