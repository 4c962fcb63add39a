#pragma once
// One open SDL audio device at 48000 Hz, 2 channels, 32-bit float, with SDL converting from
// whatever the hardware offers. Shared by the capture and playback streams; the device's
// callback runs on SDL's audio thread until the device is destroyed.

#include <cstdint>
#include <memory>

namespace duetline {

class AudioDevice {
public:
    enum class Direction { Capture, Playback };
    // SDL's callback form: `stream` is the captured input or the output to fill, `bytes` long.
    using Callback = void (*)(void* user, uint8_t* stream, int bytes);

    // Puts the sound server settings the devices need into the environment, unless the user
    // set them. Call before the process starts any other thread: changing the environment
    // races with every thread that reads it. open() does it too, for processes that have
    // no other threads.
    static void prepareEnvironment();

    // Tries the requested period, then 128, 256 and 512 frames; empty when no size opens.
    static std::unique_ptr<AudioDevice> open(Direction direction, int32_t requestedPeriod,
                                             Callback callback, void* user);
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;
    // Stops the device and waits for its callback to return.
    ~AudioDevice();

    int32_t sampleRate() const { return sampleRate_; }
    int32_t channels() const { return channels_; }
    int32_t periodFrames() const { return periodFrames_; }

    static constexpr int32_t kSampleRate = 48000;
    static constexpr int32_t kChannels = 2;
    // The sound server's buffer for each stream, in milliseconds (PulseAudio only).
    static constexpr const char* kPulseLatencyMs = "20";

private:
    AudioDevice() = default;
    void close();

    bool contextReady_ = false;
    bool deviceReady_ = false;
    bool deviceStarted_ = false;
    uint32_t device_ = 0;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    int32_t periodFrames_ = 0;
};

}  // namespace duetline
