#pragma once
// Sound devices a test adds to the test sound server (scripts/test-services.sh, start_sound)
// and takes away again, as a user plugs a headset in and pulls it out: a microphone (a null
// sink to play into, its monitor remapped as a source) and a speaker (a null sink, recorded
// from its monitor). Their names carry the process id, so tests running at once never meet.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/child_process.h"

namespace duetline::test {

inline bool haveTestSoundServer() {
    return std::getenv("PULSE_SERVER") != nullptr;
}

// Runs a shell command and returns what it printed, or nothing when it failed.
inline std::optional<std::string> commandOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char chunk[256];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, got);
    }
    if (::pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

// One module of the sound server, unloaded when this goes away.
class SoundModule {
public:
    explicit SoundModule(const std::string& arguments) {
        const std::optional<std::string> index = commandOutput("pactl load-module " + arguments);
        if (index && !index->empty()) {
            index_ = std::atoi(index->c_str());
        }
    }
    SoundModule(const SoundModule&) = delete;
    SoundModule& operator=(const SoundModule&) = delete;
    ~SoundModule() { unload(); }

    bool loaded() const { return index_ >= 0; }
    bool unload() {
        if (index_ < 0) {
            return false;
        }
        const int index = index_;
        index_ = -1;
        return std::system(("pactl unload-module " + std::to_string(index)).c_str()) == 0;
    }

private:
    int index_ = -1;
};

inline std::string uniqueDeviceName(const std::string& kind, const std::string& tag) {
    return "duetline-test-" + kind + "-" + tag + "-" + std::to_string(::getpid());
}

// A sine at `amplitude` peak in both channels, written as 48 kHz stereo float; false on failure.
inline bool writeToneFile(const std::string& path, double hz, double seconds, double amplitude) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const auto frames = static_cast<size_t>(seconds * 48000.0);
    bool ok = true;
    for (size_t i = 0; i < frames && ok; ++i) {
        const auto value = static_cast<float>(
            amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 48000.0));
        const float frame[2] = {value, value};
        ok = std::fwrite(frame, sizeof frame, 1, file) == 1;
    }
    return std::fclose(file) == 0 && ok;
}

// A microphone named name(), as the sound system lists it; what is played into it with
// playTone() is what it captures.
class VirtualMicrophone {
public:
    explicit VirtualMicrophone(const std::string& tag)
        : name_(uniqueDeviceName("mic", tag)),
          feed_(name_ + "-feed"),
          feedModule_("module-null-sink sink_name=" + feed_ +
                      " rate=48000 channels=2 format=float32le norewinds=1"
                      " sink_properties=device.description=" +
                      feed_),
          sourceModule_("module-remap-source source_name=" + name_ + " master=" + feed_ +
                        ".monitor source_properties=device.description=" + name_) {}

    bool ok() const { return feedModule_.loaded() && sourceModule_.loaded(); }
    const std::string& name() const { return name_; }

    // Plays a sine into the microphone in the background, for `seconds`.
    bool playTone(double hz, double seconds, double amplitude) {
        const std::string path = "/tmp/" + name_ + ".raw";
        if (!writeToneFile(path, hz, seconds, amplitude)) {
            return false;
        }
        player_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/paplay", "--device=" + feed_, "--raw",
                                     "--format=float32le", "--rate=48000", "--channels=2", path});
        tonePath_ = path;
        return player_->running();
    }

    // Unplugs it: the source goes away while whatever plays into its feed goes on.
    bool remove() { return sourceModule_.unload(); }

    ~VirtualMicrophone() {
        player_.reset();
        sourceModule_.unload();
        feedModule_.unload();
        if (!tonePath_.empty()) {
            std::remove(tonePath_.c_str());
        }
    }

private:
    std::string name_;
    std::string feed_;
    SoundModule feedModule_;
    SoundModule sourceModule_;
    std::unique_ptr<ChildProcess> player_;
    std::string tonePath_;
};

// A speaker named name(); what is played into it is recorded from monitor().
class VirtualSpeaker {
public:
    explicit VirtualSpeaker(const std::string& tag)
        : name_(uniqueDeviceName("speaker", tag)),
          module_("module-null-sink sink_name=" + name_ +
                  " rate=48000 channels=2 format=float32le norewinds=1"
                  " sink_properties=device.description=" +
                  name_) {}

    bool ok() const { return module_.loaded(); }
    const std::string& name() const { return name_; }
    std::string monitor() const { return name_ + ".monitor"; }
    bool remove() { return module_.unload(); }

private:
    std::string name_;
    SoundModule module_;
};

// The left channel of `seconds` of a source, recorded now (48 kHz); empty on failure.
inline std::vector<float> recordSource(const std::string& source, double seconds) {
    const auto wanted = static_cast<size_t>(seconds * 48000.0);
    FILE* pipe = ::popen(
        ("timeout -k 1 " + std::to_string(static_cast<int>(seconds) + 5) +
         " parec --device=" + source +
         " --format=float32le --rate=48000 --channels=2 --raw --latency-msec=20 2>/dev/null")
            .c_str(),
        "r");
    if (pipe == nullptr) {
        return {};
    }
    std::vector<float> left;
    float frame[2];
    while (left.size() < wanted && std::fread(frame, sizeof frame, 1, pipe) == 1) {
        left.push_back(frame[0]);
    }
    ::pclose(pipe);
    return left;
}

// Power of one frequency in a mono block (Goertzel), as the mean square of that component:
// a full block of a sine of peak A gives about A * A / 2.
inline double powerAt(const float* samples, size_t count, double hz, size_t stride = 1) {
    const double w = 2.0 * M_PI * hz / 48000.0;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    size_t n = 0;
    for (size_t i = 0; i < count; i += stride, ++n) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    if (n == 0) {
        return 0.0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * power / (static_cast<double>(n) * static_cast<double>(n));
}

}  // namespace duetline::test
