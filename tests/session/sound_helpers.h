#pragma once
// What the audio path test and the mouth-to-ear benchmark share: the call tool as a child
// process, the sound server's command-line clients, raw recordings and simple measurements.
// All of it expects the test sound server (scripts/test-services.sh, start_sound).

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/child_process.h"

namespace duetline::test {

inline std::string audioCallTool() {
    return std::string(DUETLINE_TOOLS_DIR) + "/audio_call_tool";
}

// A scratch folder removed with everything in it when this goes away, unless
// DUETLINE_KEEP_RECORDINGS is set (then its path goes to stderr, for a look at the audio).
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/duetline-sound.XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        if (path_.empty()) {
            return;
        }
        if (std::getenv("DUETLINE_KEEP_RECORDINGS") != nullptr) {
            std::fprintf(stderr, "recordings kept in %s\n", path_.c_str());
            return;
        }
        std::system(("rm -rf '" + path_ + "'").c_str());
    }
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One audio_call_tool process. `environment` holds NAME=VALUE entries (or "-u NAME" pairs) put
// in front of it with env(1), so the call's processes can run with sound-server settings the
// parent does not have.
class CallPeer {
public:
    CallPeer(const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argv{"/usr/bin/env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(audioCallTool());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<ChildProcess>(argv);
    }

    bool send(const std::string& command) { return process_->writeText(command + "\n"); }

    // The first line starting with `prefix` (or `other`, when given) within `limit`; every
    // line read is kept in seen().
    std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit,
                                       const std::string& other = {}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            std::optional<std::string> line = process_->readLine(left);
            if (!line) {
                return std::nullopt;
            }
            seen_ += *line + "\n";
            if (line->rfind(prefix, 0) == 0 || (!other.empty() && line->rfind(other, 0) == 0)) {
                return line;
            }
        }
    }

    // Mic level and received level as the tool reports them; empty if it does not answer.
    std::optional<std::pair<float, float>> levels() {
        if (!send("levels")) {
            return std::nullopt;
        }
        const std::optional<std::string> line = waitFor("levels ", std::chrono::seconds(2));
        float mic = 0.0f;
        float received = 0.0f;
        if (!line || std::sscanf(line->c_str(), "levels %f %f", &mic, &received) != 2) {
            return std::nullopt;
        }
        return std::make_pair(mic, received);
    }

    // Ends the process through "quit", killing it if it does not leave within `limit`.
    void quit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        send("quit");
        process_->closeInput();
        process_->wait(limit);
    }

    pid_t pid() const { return process_->pid(); }
    const std::string& seen() const { return seen_; }

private:
    std::unique_ptr<ChildProcess> process_;
    std::string seen_;
};

// Starts a call between the two, as users would: the host first, then the joiner, who tries
// again (as a user presses "Join" again) while the host is not listening yet. True once both
// show "Connected".
inline bool connectCall(CallPeer& host, CallPeer& joiner) {
    if (!host.waitFor("ready", std::chrono::seconds(10)) ||
        !joiner.waitFor("ready", std::chrono::seconds(10)) || !host.send("start")) {
        return false;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        joiner.send("start");
        const std::optional<std::string> outcome =
            joiner.waitFor("state Connected", std::chrono::seconds(20), "error ");
        if (!outcome) {
            return false;
        }
        if (outcome->rfind("state Connected", 0) == 0) {
            return host.waitFor("state Connected", std::chrono::seconds(20)).has_value();
        }
    }
    return false;
}

// parec of one source into a raw file of 48 kHz stereo float; stopped like a user's Ctrl-C so
// it writes out what it holds.
class SourceRecording {
public:
    SourceRecording(const std::string& source, const std::string& path)
        : path_(path),
          process_(std::vector<std::string>{
              "/bin/sh", "-c",
              "exec parec --device=" + source +
                  " --format=float32le --rate=48000 --channels=2 --raw --latency-msec=10 > '" +
                  path + "'"}) {}

    void stop() {
        if (process_.running()) {
            ::kill(process_.pid(), SIGINT);
            process_.wait(std::chrono::seconds(5));
        }
    }
    ~SourceRecording() { stop(); }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    ChildProcess process_;
};

// Plays a raw 48 kHz stereo float file into the virtual microphone; returns at once.
inline std::unique_ptr<ChildProcess> playIntoMicrophone(const std::string& rawPath) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/paplay", "--device=duet-mic-feed", "--raw",
                                 "--format=float32le", "--rate=48000", "--channels=2", rawPath});
}

// The left channel of a raw 48 kHz stereo float file.
inline std::vector<float> readLeftChannel(const std::string& path) {
    std::vector<float> left;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        float frame[2];
        while (std::fread(frame, sizeof frame, 1, file) == 1) {
            left.push_back(frame[0]);
        }
        std::fclose(file);
    }
    return left;
}

inline bool writeStereo(const std::string& path, const std::vector<float>& mono) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = true;
    for (float value : mono) {
        const float frame[2] = {value, value};
        ok = ok && std::fwrite(frame, sizeof frame, 1, file) == 1;
    }
    return std::fclose(file) == 0 && ok;
}

inline double rmsOf(const float* samples, size_t count) {
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

// Power of one frequency over the block (Goertzel), normalised by the block length.
inline double tonePower(const float* samples, size_t count, double frequency) {
    const double w = 2.0 * M_PI * frequency / 48000.0;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return power / (static_cast<double>(count) * static_cast<double>(count));
}

}  // namespace duetline::test
