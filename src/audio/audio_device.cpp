#include "audio/audio_device.h"

#include <array>
#include <cstdlib>

#include <SDL.h>

namespace duetline {

void AudioDevice::prepareEnvironment() {
    // At 128-frame periods SDL asks PulseAudio for a playback buffer of one period (2.7 ms),
    // which underruns many times a second; a 20 ms buffer measured glitch-free where 10 and
    // 15 ms still dropped out under load. libpulse reads it as each stream connects. It is set
    // once, unless the user chose a value, and never changed afterwards.
    ::setenv("PULSE_LATENCY_MSEC", kPulseLatencyMs, 0);
}

std::unique_ptr<AudioDevice> AudioDevice::open(Direction direction, int32_t requestedPeriod,
                                               Callback callback, void* user) {
    std::unique_ptr<AudioDevice> device(new AudioDevice());
    // Audio-only users (tests, tools) must not have SDL take over SIGINT and SIGTERM.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    prepareEnvironment();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return nullptr;
    }
    device->contextReady_ = true;

    const std::array<int32_t, 4> periods{requestedPeriod, 128, 256, 512};
    for (int32_t period : periods) {
        if (period <= 0 || period > 65535) {
            continue;
        }
        SDL_AudioSpec want{};
        want.freq = kSampleRate;
        want.format = AUDIO_F32SYS;
        want.channels = kChannels;
        want.samples = static_cast<Uint16>(period);
        want.callback = callback;
        want.userdata = user;
        SDL_AudioSpec have{};
        // No changes allowed: SDL converts rate, channels and format to exactly these.
        const SDL_AudioDeviceID id =
            SDL_OpenAudioDevice(nullptr, direction == Direction::Capture ? 1 : 0, &want, &have, 0);
        if (id == 0) {
            continue;
        }
        device->device_ = id;
        device->deviceReady_ = true;
        device->sampleRate_ = have.freq;
        device->channels_ = have.channels;
        device->periodFrames_ = have.samples;
        SDL_PauseAudioDevice(id, 0);
        device->deviceStarted_ = true;
        return device;
    }
    return nullptr;  // the destructor quits the audio subsystem again
}

AudioDevice::~AudioDevice() {
    close();
}

void AudioDevice::close() {
    if (deviceReady_) {
        if (deviceStarted_) {
            SDL_PauseAudioDevice(device_, 1);
            deviceStarted_ = false;
        }
        // Returns only after the callback thread has finished.
        SDL_CloseAudioDevice(device_);
        deviceReady_ = false;
    }
    if (contextReady_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        contextReady_ = false;
    }
}

}  // namespace duetline
