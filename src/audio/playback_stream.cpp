#include "audio/playback_stream.h"

#include <algorithm>
#include <cstring>

#include "audio/audio_format.h"
#include "audio/thread_priority.h"

namespace duetline {

namespace {

constexpr size_t kFadeSamples = 128;

}  // namespace

std::unique_ptr<PlaybackStream> PlaybackStream::open(FrameSource* source, int32_t requestedPeriod,
                                                     const std::string& deviceName,
                                                     std::atomic<bool>* deviceLost) {
    // The record lives on the heap before the device starts: the callback holds its address.
    std::unique_ptr<PlaybackStream> stream(new PlaybackStream(source));
    stream->device_ =
        AudioDevice::open(AudioDevice::Direction::Playback, requestedPeriod,
                          &PlaybackStream::playbackCallback, stream.get(), deviceName, deviceLost);
    if (!stream->device_) {
        return nullptr;
    }
    return stream;
}

PlaybackStream::~PlaybackStream() {
    device_.reset();  // stops the callback before the source pointer goes away
}

void PlaybackStream::stopCallbacks() {
    if (device_) {
        device_->stopCallbacks();
    }
}

int32_t PlaybackStream::periodFrames() const {
    return device_ ? device_->periodFrames() : 0;
}

// Audio thread: plain arithmetic over the block, nothing allocated.
void PlaybackStream::fillBlock(FrameSource* source, float& lastSample, float* output,
                               size_t frameCount) {
    if (output == nullptr) {
        return;
    }
    const size_t n = frameCount * kChannelCount;
    if (source != nullptr && source->readFrames(output, frameCount) > 0) {
        if (n > 0) {
            lastSample = output[n - 1];
        }
        return;
    }
    // One stored sample serves both channels, and the fade counts samples, not frames.
    const size_t c = std::min(n, kFadeSamples);
    if (c == 1) {
        output[0] = 0.0f;
    } else if (c >= 2) {
        const float x = static_cast<float>(c - 1);
        for (size_t i = 0; i < c; ++i) {
            output[i] = (x - static_cast<float>(i)) / x * lastSample;
        }
    }
    std::fill(output + c, output + n, 0.0f);
    lastSample = 0.0f;
}

void PlaybackStream::playbackCallback(void* user, uint8_t* stream, int bytes) {
    if (stream == nullptr || bytes <= 0) {
        return;
    }
    auto* self = static_cast<PlaybackStream*>(user);
    if (self == nullptr) {
        // SDL does not clear the buffer before calling, so leave silence rather than garbage.
        std::memset(stream, 0, static_cast<size_t>(bytes));
        return;
    }
    // Once per device thread: a device that replaces a lost one comes with a thread of its own.
    thread_local bool priorityAsked = false;
    if (!priorityAsked) {
        priorityAsked = true;
        raiseThreadPriority(ThreadPriority::Audio);
    }
    constexpr size_t kFrameBytes = sizeof(float) * kChannelCount;
    const size_t frames = static_cast<size_t>(bytes) / kFrameBytes;
    // SDL hands out float-aligned buffers in whole frames; any odd tail is cleared.
    fillBlock(self->source_, self->lastSample_, reinterpret_cast<float*>(stream), frames);
    std::memset(stream + frames * kFrameBytes, 0,
                static_cast<size_t>(bytes) - frames * kFrameBytes);
}

}  // namespace duetline
