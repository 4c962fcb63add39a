#pragma once
// The default capture device, copying every captured block into a SampleRing.

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/audio_device.h"
#include "audio/sample_ring.h"

namespace duetline {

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
};

}  // namespace duetline
