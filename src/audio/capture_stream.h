#pragma once
// The chosen capture device (or the system default), copying every captured block into a
// SampleRing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
    // Captures from the device called `deviceName` (empty: the system default). When that
    // device is missing at opening or goes away later, the system default takes its place and
    // *deviceLost (when given) becomes true; it is false from opening until then. Empty when
    // no capture device can be opened. The sink and the flag must outlive the stream.
    static std::optional<Opened> open(SampleRing* sink, int32_t requestedPeriod,
                                      const std::string& deviceName = {},
                                      std::atomic<bool>* deviceLost = nullptr);

    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;
    ~CaptureStream();

    int32_t periodFrames() const;
    // Stops the callback at once (see AudioDevice::stopCallbacks): from then on the stream
    // touches neither its sink nor anything else, so it may be destroyed later, on any thread.
    void stopCallbacks();

    // The device's data callback; real-time: no lock, no allocation, only a copy.
    static void captureCallback(void* user, uint8_t* input, int bytes);

private:
    explicit CaptureStream(SampleRing* ring) : sink_(ring) {}

    std::unique_ptr<AudioDevice> device_;
    SampleRing* sink_;
};

}  // namespace duetline
