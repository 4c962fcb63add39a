#pragma once
// The default capture device, copying every captured block into a SampleRing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_device.h"
#include "audio/sample_ring.h"

namespace duetline {

// Interleaved samples the call's capture ring holds: 683 ms. The sound server hands capture
// audio over in bursts (20 ms fragments, up to 130 ms apart under full CPU load) and a busy
// machine has held the send thread off for up to 380 ms, so a ring of a few frames
// overflowed; this one loses nothing to either.
inline constexpr size_t kCaptureRingSamples = 65536;

class CaptureStream {
public:
    struct Opened {
        std::unique_ptr<CaptureStream> stream;
        int32_t sampleRate;
        int32_t channels;
    };
    // Empty when no capture device can be opened. The sink must outlive the stream.
    static std::optional<Opened> open(SampleRing* sink, int32_t requestedPeriod);

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;
    ~CaptureStream();

    int32_t periodFrames() const;

    // The device's data callback; real-time: no lock, no allocation, only a copy.
    static void captureCallback(void* user, uint8_t* input, int bytes);

private:
    explicit CaptureStream(SampleRing* ring) : sink(ring) {}

    std::unique_ptr<AudioDevice> device;
    SampleRing* sink;
    bool priorityAsked = false;  // the device thread asked for its priority (device thread only)
};

}  // namespace duetline
