#pragma once
// One open SDL audio device in the call's format (audio_format.h) as 32-bit float, with SDL
// converting from whatever the hardware offers: the device the user chose by name, or the system
// default. Shared by the capture and playback streams; the device's callback runs on SDL's audio
// thread until the device is destroyed. A device that goes away while open is replaced by the
// system default, so a call keeps its audio path.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

    // The names of the devices the sound system offers now, in its order (PulseAudio: the
    // device descriptions). Empty when there are none or no audio driver starts. Blocks for
    // one round trip to the sound server when nothing else has the audio subsystem running.
    static std::vector<std::string> list(Direction direction);

    // Opens `name` (empty: the system default), trying the requested period, then 128, 256
    // and 512 frames. A named device that is missing or will not open is replaced by the
    // system default, and *lost (when given) becomes true. While open the device is watched:
    // once it goes away (unplugged, or its sound server module unloaded) *lost becomes true
    // and the system default takes its place, tried again every second until one opens; the
    // callback does not run in between. Empty when nothing opens at all.
    static std::unique_ptr<AudioDevice> open(Direction direction, int32_t requestedPeriod,
                                             Callback callback, void* user,
                                             const std::string& name = {},
                                             std::atomic<bool>* lost = nullptr);
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;
    // Stops the watch and the device, and waits for its callback to return.
    ~AudioDevice();

    // Stops the callback for good, at once: returns as soon as a callback under way has
    // returned, and none runs after (a playback device plays silence until it is destroyed).
    // Destroying the device may then wait for the sound server (a microphone that has stopped
    // delivering holds SDL's thread), and can be left to another thread: such a device leaves
    // SDL's audio subsystem running when it goes, since quitting it there would race the
    // user-interface thread's own use of it (SDL's count of users is a plain integer, and the
    // last quit tears the audio driver down under whoever is opening a device).
    void stopCallbacks();

    int32_t sampleRate() const { return sampleRate_; }
    int32_t channels() const { return channels_; }
    // Frames per callback of the device now open (0 while a lost one is not yet replaced).
    int32_t periodFrames() const { return periodFrames_.load(); }

    // The sound server's buffer for each stream, in milliseconds (PulseAudio only).
    static constexpr const char* kPulseLatencyMs = "20";

private:
    AudioDevice(Direction direction, int32_t requestedPeriod, Callback callback, void* user,
                std::atomic<bool>* lost);
    // Opens `name` (nullptr: the default) with the first period size that works.
    bool openDevice(const char* name);
    void closeDevice();
    void reportLost();
    void watch(std::stop_token stopping);
    void close();

    const Direction direction_;
    const int32_t requestedPeriod_;
    const Callback callback_;
    // SDL calls dispatch(), which runs callback_ unless stopped_: counted in inCallback_ first,
    // so stopCallbacks() (stopped_, then waiting for the count) never returns under one.
    static void dispatch(void* self, uint8_t* stream, int bytes);
    std::atomic<bool> stopped_{false};
    std::atomic<bool> leaveSubsystemUp_{false};
    std::atomic<int> inCallback_{0};
    void* const user_;
    std::atomic<bool>* const lost_;

    bool contextReady_ = false;
    // The open SDL device, 0 while none; changed only by the watch thread, and by open() and
    // the destructor while that thread does not run.
    uint32_t device_ = 0;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    std::atomic<int32_t> periodFrames_{0};

    std::mutex watchMutex_;
    std::condition_variable_any watchWake_;
    std::jthread watcher_;
};

}  // namespace duetline
