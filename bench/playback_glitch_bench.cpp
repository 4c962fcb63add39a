// Counts playback underruns through the sound server for each client buffer setting.
//
// Plays a continuous 440 Hz sine through the SDL playback device at the program's period of
// 128 frames while recording the speaker's monitor, and counts the gaps of silence the sound
// server inserted when the client did not deliver in time. Run it under the test sound
// server (scripts/test-services.sh: start_sound); it prints one line per setting.
//
//   playback_glitch_bench [seconds per setting, default 10]

#include <SDL.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"

namespace {

struct Sine {
    double phase = 0.0;
};

void fillSine(void* user, uint8_t* stream, int bytes) {
    auto* sine = static_cast<Sine*>(user);
    auto* out = reinterpret_cast<float*>(stream);
    const size_t frames = static_cast<size_t>(bytes) / (2 * sizeof(float));
    for (size_t i = 0; i < frames; ++i) {
        const float value = static_cast<float>(0.5 * std::sin(sine->phase));
        out[2 * i] = value;
        out[2 * i + 1] = value;
        sine->phase += 2.0 * M_PI * 440.0 / 48000.0;
    }
}

// Gaps: runs of at least 8 samples (per channel) of exact silence after the tone began.
int countGaps(const std::vector<float>& left) {
    size_t start = 0;
    while (start < left.size() && std::fabs(left[start]) < 1e-6f) {
        ++start;
    }
    size_t end = left.size();
    while (end > start && std::fabs(left[end - 1]) < 1e-6f) {
        --end;
    }
    int gaps = 0;
    size_t run = 0;
    for (size_t i = start; i < end; ++i) {
        if (std::fabs(left[i]) < 1e-6f) {
            if (++run == 8) {
                ++gaps;
            }
        } else {
            run = 0;
        }
    }
    return gaps;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "needs the test sound server (scripts/test-services.sh)\n");
        return 2;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    // nullptr: whatever the audio device chooses when the user has not set it.
    const char* settings[] = {nullptr, "5", "8", "10", "15", "20", "30"};
    const std::string capture = "/tmp/duetline-glitch-" + std::to_string(::getpid()) + ".raw";
    for (const char* latency : settings) {
        if (latency != nullptr) {
            ::setenv("PULSE_LATENCY_MSEC", latency, 1);
        } else {
            ::unsetenv("PULSE_LATENCY_MSEC");
        }
        const std::string record = "timeout -k 1 " + std::to_string(seconds + 2) +
                                   " env -u PULSE_LATENCY_MSEC parec --device=duet-speaker-tap"
                                   " --format=float32le --rate=48000 --channels=2 --raw > " +
                                   capture + " & sleep 0.5";
        if (std::system(record.c_str()) != 0) {
            return 1;
        }
        Sine sine;
        auto device = duetline::AudioDevice::open(duetline::AudioDevice::Direction::Playback, 128,
                                                  &fillSine, &sine);
        if (!device) {
            std::fprintf(stderr, "no playback device\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const int period = device->periodFrames();
        device.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));

        std::vector<float> left;
        if (FILE* file = std::fopen(capture.c_str(), "rb")) {
            float frame[2];
            while (std::fread(frame, sizeof frame, 1, file) == 1) {
                left.push_back(frame[0]);
            }
            std::fclose(file);
        }
        std::printf(
            "PULSE_LATENCY_MSEC=%-5s period %d frames: %d gaps in %d s (%zu frames "
            "recorded)\n",
            latency != nullptr ? latency : "default", period, countGaps(left), seconds,
            left.size());
        std::fflush(stdout);
    }
    std::remove(capture.c_str());
    return 0;
}
