#pragma once
// The chosen playback device (or the system default), pulling 48000 Hz stereo float frames from
// a FrameSource and fading to silence whenever the source has no received audio for a block.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_device.h"

namespace duetline {

class PlaybackStream {
public:
    // What the device pulls from, on the audio thread: real-time, no lock, no allocation.
    class FrameSource {
    public:
        virtual ~FrameSource() = default;
        // Writes frameCount frames of 2 interleaved channels to out. Returns how many of them
        // came from decoder output; 0 means the block holds no received audio.
        virtual size_t readFrames(float* out, size_t frameCount) = 0;
    };

    // Plays through the device called `deviceName` (empty: the system default). When that
    // device is missing at opening or goes away later, the system default takes its place and
    // *deviceLost (when given) becomes true; it is false from opening until then. nullptr when
    // no playback device opens. The source and the flag must outlive the stream.
    static std::unique_ptr<PlaybackStream> open(FrameSource* source, int32_t requestedPeriod,
                                                const std::string& deviceName = {},
                                                std::atomic<bool>* deviceLost = nullptr);

    PlaybackStream(const PlaybackStream&) = delete;
    PlaybackStream& operator=(const PlaybackStream&) = delete;
    // Stops the device; its callback has returned for good when this returns.
    ~PlaybackStream();

    int32_t periodFrames() const;
    // Stops the callback at once (see AudioDevice::stopCallbacks): from then on the stream
    // touches neither its source nor anything else, so it may be destroyed later, on any thread.
    void stopCallbacks();

    // Fills one device block of frameCount stereo frames from source (which may be null).
    // Without received audio in the block, the first min(2 x frameCount, 128) samples fall in
    // a straight line from lastSample to 0.0 and the rest are 0.0. Updates lastSample.
    static void fillBlock(FrameSource* source, float& lastSample, float* output, size_t frameCount);

    // The device's data callback; `user` is the stream.
    static void playbackCallback(void* user, uint8_t* stream, int bytes);

private:
    explicit PlaybackStream(FrameSource* frameSource) : source_(frameSource) {}

    std::unique_ptr<AudioDevice> device_;
    FrameSource* source_;
    float lastSample_ = 0.0f;  // the last sample of the previous block: where a fade starts
};

}  // namespace duetline
