#include "audio/audio_device.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include <SDL.h>

#include "audio/audio_format.h"

namespace duetline {

namespace {

// How often an open device is checked: a device that went away is noticed within this.
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
// How often the default is tried again while no device could replace a lost one.
constexpr auto kRetryPeriod = std::chrono::seconds(1);

int isCapture(AudioDevice::Direction direction) {
    return direction == AudioDevice::Direction::Capture ? 1 : 0;
}

// SDL's audio subsystem is one per process, and neither its count of users (a plain integer)
// nor the way it picks a slot for a device being opened is safe against a second thread doing
// the same. Calls open their devices on their own threads, and a watch reopens a lost one on
// its own, so starting and quitting the subsystem and opening a device take this lock. Closing
// does not: it may wait seconds for a stalled device, and only ever frees its own slot.
std::mutex& subsystemLock() {
    static std::mutex lock;
    return lock;
}

// Audio-only users (tests, tools) must not have SDL take over SIGINT and SIGTERM.
bool startAudioSubsystem() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    AudioDevice::prepareEnvironment();
    std::lock_guard lock(subsystemLock());
    return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
}

void quitAudioSubsystem() {
    std::lock_guard lock(subsystemLock());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

void AudioDevice::prepareEnvironment() {
    // At 128-frame periods SDL asks PulseAudio for a playback buffer of one period (2.7 ms),
    // which underruns many times a second; a 20 ms buffer measured glitch-free where 10 and
    // 15 ms still dropped out under load. libpulse reads it as each stream connects. It is set
    // once, unless the user chose a value, and never changed afterwards.
    ::setenv("PULSE_LATENCY_MSEC", kPulseLatencyMs, 0);
}

std::vector<std::string> AudioDevice::list(Direction direction) {
    std::vector<std::string> names;
    if (!startAudioSubsystem()) {
        return names;
    }
    {
        std::lock_guard lock(subsystemLock());
        const int count = SDL_GetNumAudioDevices(isCapture(direction));
        for (int i = 0; i < count; ++i) {
            // SDL's string lives only until its list changes: copy it at once.
            if (const char* name = SDL_GetAudioDeviceName(i, isCapture(direction))) {
                names.emplace_back(name);
            }
        }
    }
    quitAudioSubsystem();
    return names;
}

AudioDevice::AudioDevice(Direction direction, int32_t requestedPeriod, Callback callback,
                         void* user, std::atomic<bool>* lost)
    : direction_(direction),
      requestedPeriod_(requestedPeriod),
      callback_(callback),
      user_(user),
      lost_(lost) {}

std::unique_ptr<AudioDevice> AudioDevice::open(Direction direction, int32_t requestedPeriod,
                                               Callback callback, void* user,
                                               const std::string& name, std::atomic<bool>* lost) {
    std::unique_ptr<AudioDevice> device(
        new AudioDevice(direction, requestedPeriod, callback, user, lost));
    if (lost != nullptr) {
        lost->store(false);
    }
    if (!startAudioSubsystem()) {
        return nullptr;
    }
    device->contextReady_ = true;

    bool opened = !name.empty() && device->openDevice(name.c_str());
    if (!opened && !name.empty()) {
        device->reportLost();  // the chosen device is not there: the call uses the default
    }
    if (!opened) {
        opened = device->openDevice(nullptr);
    }
    if (!opened) {
        return nullptr;  // the destructor quits the audio subsystem again
    }
    try {
        device->watcher_ =
            std::jthread([raw = device.get()](std::stop_token stopping) { raw->watch(stopping); });
    } catch (const std::system_error&) {
        // Without the watch a device that goes away leaves its stream silent, nothing worse.
    }
    return device;
}

bool AudioDevice::openDevice(const char* name) {
    const std::array<int32_t, 4> periods{requestedPeriod_, 128, 256, 512};
    for (int32_t period : periods) {
        if (period <= 0 || period > 65535) {
            continue;
        }
        SDL_AudioSpec want{};
        want.freq = kSampleRateHz;
        want.format = AUDIO_F32SYS;
        want.channels = kChannelCount;
        want.samples = static_cast<Uint16>(period);
        want.callback = &AudioDevice::dispatch;
        want.userdata = this;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts rate, channels and format to exactly these.
        SDL_AudioDeviceID id = 0;
        {
            std::lock_guard lock(subsystemLock());
            id = SDL_OpenAudioDevice(name, isCapture(direction_), &want, &have, 0);
        }
        if (id == 0) {
            continue;
        }
        device_ = id;
        if (sampleRate_ == 0) {
            // What open() reports; a replacement opens with the same settings, as SDL
            // converts to exactly these.
            sampleRate_ = have.freq;
            channels_ = have.channels;
        }
        periodFrames_.store(have.samples);
        SDL_PauseAudioDevice(id, 0);
        return true;
    }
    return false;
}

void AudioDevice::dispatch(void* self, uint8_t* stream, int bytes) {
    auto* device = static_cast<AudioDevice*>(self);
    device->inCallback_.fetch_add(1);
    if (!device->stopped_.load()) {
        device->callback_(device->user_, stream, bytes);
    } else if (device->direction_ == Direction::Playback && stream != nullptr && bytes > 0) {
        std::memset(stream, 0, static_cast<size_t>(bytes));
    }
    device->inCallback_.fetch_sub(1);
}

void AudioDevice::stopCallbacks() {
    leaveSubsystemUp_.store(true);
    stopped_.store(true);
    while (inCallback_.load() != 0) {
        std::this_thread::yield();
    }
}

void AudioDevice::closeDevice() {
    if (device_ == 0) {
        return;
    }
    SDL_PauseAudioDevice(device_, 1);
    // Returns only after the callback thread has finished.
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    periodFrames_.store(0);
}

void AudioDevice::reportLost() {
    if (lost_ != nullptr) {
        lost_->store(true);
    }
}

// SDL marks an open device whose stream the sound server dropped as stopped (its PulseAudio
// driver does so both when the device is removed and when the stream fails), and then keeps
// calling the callback with silence. Nothing else reports it without an event loop, so it is
// polled here. The replacement opens only after the old device's thread has ended, so the
// callback never runs on two threads at once.
void AudioDevice::watch(std::stop_token stopping) {
    std::unique_lock lock(watchMutex_);
    while (!stopping.stop_requested()) {
        const auto pause = device_ != 0 ? std::chrono::milliseconds(kWatchPeriod)
                                        : std::chrono::milliseconds(kRetryPeriod);
        watchWake_.wait_for(lock, stopping, pause, [] { return false; });
        if (stopping.stop_requested()) {
            return;
        }
        if (device_ != 0) {
            if (SDL_GetAudioDeviceStatus(device_) != SDL_AUDIO_STOPPED) {
                continue;
            }
            reportLost();
            closeDevice();
        }
        openDevice(nullptr);
    }
}

AudioDevice::~AudioDevice() {
    close();
}

void AudioDevice::close() {
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
    closeDevice();
    if (contextReady_ && !leaveSubsystemUp_.load()) {
        quitAudioSubsystem();
    }
    contextReady_ = false;
}

}  // namespace duetline
