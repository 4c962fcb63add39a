#include "audio/capture_stream.h"

#include "audio/audio_format.h"
#include "audio/thread_priority.h"

namespace duetline {

std::optional<CaptureStream::Opened> CaptureStream::open(SampleRing* sink, int32_t requestedPeriod,
                                                         const std::string& deviceName,
                                                         std::atomic<bool>* deviceLost) {
    // The record lives on the heap before the device starts: the callback holds its address.
    std::unique_ptr<CaptureStream> stream(new CaptureStream(sink));
    stream->device_ =
        AudioDevice::open(AudioDevice::Direction::Capture, requestedPeriod,
                          &CaptureStream::captureCallback, stream.get(), deviceName, deviceLost);
    if (!stream->device_) {
        return std::nullopt;
    }
    const int32_t rate = stream->device_->sampleRate();
    const int32_t channels = stream->device_->channels();
    return Opened{std::move(stream), rate, channels};
}

CaptureStream::~CaptureStream() {
    device_.reset();  // stops the callback before the sink pointer goes away
}

void CaptureStream::stopCallbacks() {
    if (device_) {
        device_->stopCallbacks();
    }
}

int32_t CaptureStream::periodFrames() const {
    return device_ ? device_->periodFrames() : 0;
}

void CaptureStream::captureCallback(void* user, uint8_t* input, int bytes) {
    auto* stream = static_cast<CaptureStream*>(user);
    if (stream == nullptr || stream->sink_ == nullptr || input == nullptr || bytes <= 0) {
        return;
    }
    // Once per device thread: a device that replaces a lost one comes with a thread of its own.
    thread_local bool priorityAsked = false;
    if (!priorityAsked) {
        priorityAsked = true;
        raiseThreadPriority(ThreadPriority::Audio);
    }
    // Whole stereo frames only, so left and right stay paired in the ring.
    const size_t frames = static_cast<size_t>(bytes) / (sizeof(float) * kChannelCount);
    stream->sink_->write(reinterpret_cast<const float*>(input), frames * kChannelCount);
}

}  // namespace duetline
