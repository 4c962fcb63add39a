// Mouth-to-ear latency of a whole call, against a plain capture-to-playback loop through the
// same sound server, for each sound-server buffer setting of the call's processes.
//
// A train of 5 ms chirps over a quiet continuous tone is played into the virtual microphone.
// This process records the microphone (duet-mic) and the host's speaker (duet-speaker-tap) on
// one steady-clock timeline, finds every chirp in both with a matched filter and subtracts.
// Per setting of PULSE_LATENCY_MSEC (in the environment of the measured processes only) it
// measures first the reference, audio_call_tool's plain loop (capture device to playback
// device through a small ring, in one process), then a host and a joiner (two audio_call_tool
// processes in one private network) talking for the given time. Gaps are runs of at least 8
// samples of exact silence inside the received tone: the sound server or the call had nothing
// to play. CPU is each process's user+system time over the measured span, in % of one core.
//
// Run as root under the test sound server:
//   source scripts/test-services.sh; start_sound
//   mouth_to_ear_bench [call seconds, default 60] [reference seconds, default 20]
//                      [settings, default unset,10,15,20]

#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/sound_helpers.h"
#include "support/private_network.h"

namespace {

using duetline::test::CallPeer;
using duetline::test::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr size_t kChirpSamples = 240;   // 5 ms
constexpr size_t kChirpPeriod = 14400;  // 300 ms: longer than any delay the call can build
constexpr float kChirpAmplitude = 0.5f;
constexpr float kToneAmplitude = 0.1f;
constexpr double kToneHz = 300.0;
constexpr size_t kGapSamples = 8;

// 1 kHz to 6 kHz in 5 ms under a Hann window: short, and clear of the 300 Hz tone.
std::vector<float> chirpTemplate() {
    std::vector<float> chirp(kChirpSamples);
    const double duration = static_cast<double>(kChirpSamples) / kRate;
    const double f0 = 1000.0;
    const double f1 = 6000.0;
    for (size_t i = 0; i < kChirpSamples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double phase = 2.0 * M_PI * (f0 * t + 0.5 * (f1 - f0) / duration * t * t);
        const double window =
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (kChirpSamples - 1));
        chirp[i] = static_cast<float>(window * std::sin(phase));
    }
    return chirp;
}

std::vector<float> chirpTrain(double secondsLong) {
    const std::vector<float> chirp = chirpTemplate();
    const size_t count = static_cast<size_t>(secondsLong * kRate);
    std::vector<float> train(count);
    for (size_t i = 0; i < count; ++i) {
        train[i] =
            kToneAmplitude *
            static_cast<float>(std::sin(2.0 * M_PI * kToneHz * static_cast<double>(i) / kRate));
    }
    // The first chirp after half a second, so the tone is already flowing.
    for (size_t at = 24000; at + kChirpSamples < count; at += kChirpPeriod) {
        for (size_t i = 0; i < kChirpSamples; ++i) {
            train[at + i] += kChirpAmplitude * chirp[i];
        }
    }
    return train;
}

// One SDL capture device recording its left channel into memory, with the steady-clock time
// of every block so sample positions can be put on the common timeline.
class SourceRecorder {
public:
    struct Block {
        int64_t nanoseconds;   // when the callback ran
        uint64_t framesAfter;  // frames recorded once this block is in
    };

    SourceRecorder(size_t maxFrames) : samples_(maxFrames), blocks_(maxFrames / 16 + 16) {}
    SourceRecorder(const SourceRecorder&) = delete;
    SourceRecorder& operator=(const SourceRecorder&) = delete;
    ~SourceRecorder() { close(); }

    bool open(const std::string& name) {
        SDL_AudioSpec want{};
        want.freq = 48000;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = 128;
        want.callback = &SourceRecorder::callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        device_ = SDL_OpenAudioDevice(name.c_str(), 1, &want, &have, 0);
        if (device_ == 0) {
            return false;
        }
        SDL_PauseAudioDevice(device_, 0);
        return true;
    }

    void close() {
        if (device_ != 0) {
            SDL_CloseAudioDevice(device_);
            device_ = 0;
        }
    }

    std::vector<float> samples() const {
        return {samples_.begin(), samples_.begin() + static_cast<long>(frames_.load())};
    }
    std::vector<Block> blocks() const {
        return {blocks_.begin(), blocks_.begin() + static_cast<long>(blockCount_.load())};
    }

private:
    // Audio thread: copies into memory reserved up front, nothing else.
    static void callback(void* user, uint8_t* stream, int bytes) {
        auto* self = static_cast<SourceRecorder*>(user);
        const int64_t now = Clock::now().time_since_epoch().count();
        const auto* in = reinterpret_cast<const float*>(stream);
        const size_t frames = static_cast<size_t>(bytes) / (2 * sizeof(float));
        size_t have = self->frames_.load(std::memory_order_relaxed);
        for (size_t i = 0; i < frames && have < self->samples_.size(); ++i) {
            self->samples_[have++] = in[2 * i];
        }
        self->frames_.store(have, std::memory_order_release);
        const size_t block = self->blockCount_.load(std::memory_order_relaxed);
        if (block < self->blocks_.size()) {
            self->blocks_[block] = {now, have};
            self->blockCount_.store(block + 1, std::memory_order_release);
        }
    }

    std::vector<float> samples_;
    std::vector<Block> blocks_;
    std::atomic<size_t> frames_{0};
    std::atomic<size_t> blockCount_{0};
    SDL_AudioDeviceID device_ = 0;
};

// Sample positions to steady-clock seconds. A sample cannot reach the callback before it was
// recorded, so the smallest (callback time - position / rate) over the recording is the best
// estimate of when position 0 was recorded. That holds while no captured audio was dropped.
// spreadMs() is the most the recorder lagged behind that estimate for a whole second, and
// missingMs() how far behind its last block was: a drop would stay there for good.
class Timeline {
public:
    explicit Timeline(std::vector<SourceRecorder::Block> blocks) : blocks_(std::move(blocks)) {
        for (const SourceRecorder::Block& block : blocks_) {
            zero_ = std::min(zero_, startOf(block));
        }
    }

    bool ok() const { return !blocks_.empty(); }
    double timeOf(double position) const { return zero_ + position / kRate; }

    double missingMs() const {
        if (blocks_.size() < 2) {
            return 0.0;
        }
        return (startOf(blocks_.back()) - zero_) * 1e3;
    }

    double spreadMs() const {
        double highest = zero_;
        double secondStart = 0.0;
        double secondLowest = 1e300;
        for (const SourceRecorder::Block& block : blocks_) {
            const double at = static_cast<double>(block.framesAfter) / kRate;
            if (at - secondStart >= 1.0) {
                highest = std::max(highest, secondLowest);
                secondStart = at;
                secondLowest = 1e300;
            }
            secondLowest = std::min(secondLowest, startOf(block));
        }
        return (highest - zero_) * 1e3;
    }

private:
    static double startOf(const SourceRecorder::Block& block) {
        return static_cast<double>(block.nanoseconds) * 1e-9 -
               static_cast<double>(block.framesAfter) / kRate;
    }

    std::vector<SourceRecorder::Block> blocks_;
    double zero_ = 1e300;
};

// Positions (with sub-sample precision) of the chirps in a recording.
std::vector<double> findChirps(const std::vector<float>& recording) {
    const std::vector<float> chirp = chirpTemplate();
    double energy = 0.0;
    for (float c : chirp) {
        energy += static_cast<double>(c) * c;
    }
    if (recording.size() < kChirpSamples) {
        return {};
    }
    const size_t count = recording.size() - kChirpSamples;
    std::vector<float> score(count);
    for (size_t n = 0; n < count; ++n) {
        double sum = 0.0;
        for (size_t k = 0; k < kChirpSamples; ++k) {
            sum += static_cast<double>(chirp[k]) * recording[n + k];
        }
        score[n] = static_cast<float>(sum / energy);
    }
    // A chirp arriving at full level scores kChirpAmplitude; accept from half of that, and take
    // the best score within half a period as the chirp.
    const float threshold = 0.5f * kChirpAmplitude;
    const size_t half = kChirpPeriod / 2;
    std::vector<double> found;
    size_t n = 0;
    while (n < count) {
        if (score[n] < threshold) {
            ++n;
            continue;
        }
        const size_t end = std::min(count, n + half);
        size_t best = n;
        for (size_t i = n; i < end; ++i) {
            if (score[i] > score[best]) {
                best = i;
            }
        }
        double offset = 0.0;
        if (best > 0 && best + 1 < count) {
            const double a = score[best - 1];
            const double b = score[best];
            const double c = score[best + 1];
            const double denominator = a - 2.0 * b + c;
            if (denominator < 0.0) {
                offset = 0.5 * (a - c) / denominator;
            }
        }
        found.push_back(static_cast<double>(best) + offset);
        n = end;
    }
    return found;
}

struct Gaps {
    int count = 0;
    double totalMs = 0.0;
    std::vector<double> startSeconds;  // of the first few, from the first sound on
};

// Runs of exact silence between the first and the last sound of the recording.
Gaps countGaps(const std::vector<float>& recording) {
    size_t start = 0;
    while (start < recording.size() && std::fabs(recording[start]) < 1e-3f) {
        ++start;
    }
    size_t end = recording.size();
    while (end > start && std::fabs(recording[end - 1]) < 1e-3f) {
        --end;
    }
    Gaps gaps;
    size_t run = 0;
    for (size_t i = start; i <= end; ++i) {
        if (i < end && recording[i] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= kGapSamples) {
            ++gaps.count;
            gaps.totalMs += static_cast<double>(run) / kRate * 1e3;
            if (gaps.startSeconds.size() < 12) {
                gaps.startSeconds.push_back(static_cast<double>(i - run - start) / kRate);
            }
        }
        run = 0;
    }
    return gaps;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(
        values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

struct Measurement {
    bool ok = false;
    std::vector<double> latencyMs;  // in chirp order
    int chirpsPlayed = 0;
    int chirpsMissed = 0;
    Gaps heardGaps;
    Gaps micGaps;
    double spreadMs = 0.0;
    double missingMs = 0.0;
};

// Pairs every chirp on the microphone with the first one on the speaker after it.
Measurement measure(const SourceRecorder& mic, const SourceRecorder& speaker) {
    Measurement result;
    const std::vector<float> micSamples = mic.samples();
    const std::vector<float> speakerSamples = speaker.samples();
    const Timeline micTime(mic.blocks());
    const Timeline speakerTime(speaker.blocks());
    const std::vector<double> micChirps = findChirps(micSamples);
    const std::vector<double> speakerChirps = findChirps(speakerSamples);
    if (!micTime.ok() || !speakerTime.ok()) {
        return result;
    }
    if (std::getenv("DUETLINE_BENCH_VERBOSE") != nullptr) {
        // Chirps leave the player exactly one period apart: any other spacing on a recording is
        // audio lost or added on the way to it.
        for (const auto& [name, chirps] :
             {std::pair{"mic", &micChirps}, std::pair{"speaker", &speakerChirps}}) {
            for (size_t i = 1; i < chirps->size(); ++i) {
                const double off =
                    ((*chirps)[i] - (*chirps)[i - 1] - static_cast<double>(kChirpPeriod)) / kRate *
                    1e3;
                if (std::fabs(off) > 1.0) {
                    std::fprintf(stderr, "%s chirp %zu spacing off by %.1f ms\n", name, i, off);
                }
            }
        }
    }
    std::vector<double> speakerTimes;
    for (double position : speakerChirps) {
        speakerTimes.push_back(speakerTime.timeOf(position));
    }
    const double period = static_cast<double>(kChirpPeriod) / kRate;
    for (double position : micChirps) {
        const double said = micTime.timeOf(position);
        ++result.chirpsPlayed;
        const auto heard = std::find_if(speakerTimes.begin(), speakerTimes.end(),
                                        [&](double t) { return t > said; });
        if (heard == speakerTimes.end() || *heard - said >= period) {
            ++result.chirpsMissed;
            continue;
        }
        result.latencyMs.push_back((*heard - said) * 1e3);
    }
    result.heardGaps = countGaps(speakerSamples);
    result.micGaps = countGaps(micSamples);
    result.spreadMs = std::max(micTime.spreadMs(), speakerTime.spreadMs());
    result.missingMs = std::max(micTime.missingMs(), speakerTime.missingMs());
    result.ok = !result.latencyMs.empty();
    return result;
}

// User plus system time of a process, in seconds; empty once it is gone.
std::optional<double> cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The sound server this run talks to: the pulseaudio whose command line names the folder of
// PULSE_SERVER's socket (scripts/test-services.sh puts both in one scratch folder).
std::optional<pid_t> soundServerPid() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr) {
        return std::nullopt;
    }
    std::string folder = server;
    if (folder.rfind("unix:", 0) == 0) {
        folder = folder.substr(5);
    }
    for (int up = 0; up < 2; ++up) {
        folder = folder.substr(0, folder.rfind('/'));
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline");
        std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.rfind("pulseaudio", 0) == 0 && line.find(folder + "/") != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

class CpuMeter {
public:
    void add(const std::string& name, pid_t pid) {
        entries_.push_back({name, pid, cpuSeconds(pid)});
    }
    void start() {
        for (Entry& entry : entries_) {
            entry.before = cpuSeconds(entry.pid);
        }
        started_ = Clock::now();
    }
    std::string report() const {
        const double wall = std::chrono::duration<double>(Clock::now() - started_).count();
        std::string text;
        for (const Entry& entry : entries_) {
            const std::optional<double> after = cpuSeconds(entry.pid);
            char part[64];
            if (entry.before && after && wall > 0.0) {
                std::snprintf(part, sizeof part, "%s %.1f%%  ", entry.name.c_str(),
                              100.0 * (*after - *entry.before) / wall);
            } else {
                std::snprintf(part, sizeof part, "%s ?  ", entry.name.c_str());
            }
            text += part;
        }
        return text;
    }

private:
    struct Entry {
        std::string name;
        pid_t pid;
        std::optional<double> before;
    };
    std::vector<Entry> entries_;
    Clock::time_point started_;
};

std::vector<std::string> environmentFor(const std::string& setting) {
    if (setting == "unset") {
        return {"-u", "PULSE_LATENCY_MSEC"};
    }
    return {"PULSE_LATENCY_MSEC=" + setting};
}

// Plays the train into the microphone while both sources record; then stops the recorders.
bool recordPlayback(const std::string& train, double secondsLong, SourceRecorder& mic,
                    SourceRecorder& speaker, CpuMeter& cpu) {
    if (!mic.open("duet-mic") || !speaker.open("duet-speaker-tap")) {
        std::fprintf(stderr, "cannot record duet-mic and duet-speaker-tap: %s\n", SDL_GetError());
        return false;
    }
    std::this_thread::sleep_for(milliseconds(300));
    cpu.start();
    std::unique_ptr<ChildProcess> player = duetline::test::playIntoMicrophone(train);
    const auto limit = Clock::now() + std::chrono::duration<double>(secondsLong + 10.0);
    bool finished = false;
    while (Clock::now() < std::chrono::time_point_cast<Clock::duration>(limit)) {
        int status = 0;
        if (waitpid(player->pid(), &status, WNOHANG) == player->pid()) {
            finished = true;
            break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    player->wait(milliseconds(100));
    std::this_thread::sleep_for(milliseconds(500));
    mic.close();
    speaker.close();
    return finished;
}

void printRow(const char* what, const std::string& setting, const Measurement& m,
              const std::string& cpu) {
    if (!m.ok) {
        std::printf("%-9s PULSE_LATENCY_MSEC=%-5s no chirp came through (%d played)\n", what,
                    setting.c_str(), m.chirpsPlayed);
        return;
    }
    // Also the medians of the first and last quarter: this shows a delay that builds up.
    if (std::getenv("DUETLINE_BENCH_VERBOSE") != nullptr) {
        for (double latency : m.latencyMs) {
            std::fprintf(stderr, "%.1f ", latency);
        }
        std::fprintf(stderr, "\n");
    }
    const size_t quarter = std::max<size_t>(1, m.latencyMs.size() / 4);
    const std::vector<double> first(m.latencyMs.begin(),
                                    m.latencyMs.begin() + static_cast<long>(quarter));
    const std::vector<double> last(m.latencyMs.end() - static_cast<long>(quarter),
                                   m.latencyMs.end());
    std::printf(
        "%-9s PULSE_LATENCY_MSEC=%-5s median %6.1f ms  p95 %6.1f ms  min %6.1f  max %6.1f  "
        "(first/last quarter %5.1f/%5.1f)  chirps %d missed %d  gaps %d (%.0f ms)  "
        "input gaps %d  recorder lag: worst second %.1f ms, at end %.1f ms  CPU %s\n",
        what, setting.c_str(), percentile(m.latencyMs, 0.5), percentile(m.latencyMs, 0.95),
        percentile(m.latencyMs, 0.0), percentile(m.latencyMs, 1.0), percentile(first, 0.5),
        percentile(last, 0.5), m.chirpsPlayed, m.chirpsMissed, m.heardGaps.count,
        m.heardGaps.totalMs, m.micGaps.count, m.spreadMs, m.missingMs, cpu.c_str());
    if (!m.heardGaps.startSeconds.empty()) {
        std::printf("%-9s gaps begin at (s):", "");
        for (double at : m.heardGaps.startSeconds) {
            std::printf(" %.2f", at);
        }
        std::printf("%s\n", m.heardGaps.count > 12 ? " ..." : "");
    }
    std::fflush(stdout);
}

struct Row {
    std::string setting;
    Measurement reference;
    Measurement call;
};

Measurement runReference(const std::string& setting, const std::string& train, double secondsLong,
                         std::optional<pid_t> server) {
    CallPeer loop({"loop"}, environmentFor(setting));
    if (!loop.waitFor("ready", seconds(10)) || !loop.send("start") ||
        !loop.waitFor("looping", seconds(10))) {
        std::fprintf(stderr, "the plain loop did not start:\n%s", loop.seen().c_str());
        return {};
    }
    std::this_thread::sleep_for(seconds(1));
    const size_t frames = static_cast<size_t>((secondsLong + 5.0) * kRate);
    SourceRecorder mic(frames);
    SourceRecorder speaker(frames);
    CpuMeter cpu;
    cpu.add("loop", loop.pid());
    if (server) {
        cpu.add("pulseaudio", *server);
    }
    recordPlayback(train, secondsLong, mic, speaker, cpu);
    const std::string usage = cpu.report();
    loop.quit();
    Measurement m = measure(mic, speaker);
    printRow("reference", setting, m, usage);
    return m;
}

Measurement runCall(const std::string& setting, int port, const std::string& train,
                    double secondsLong, std::optional<pid_t> server) {
    const std::vector<std::string> environment = environmentFor(setting);
    const std::string portText = std::to_string(port);
    CallPeer host({"host", portText}, environment);
    CallPeer joiner({"join", duetline::test::privateAddress() + ":" + portText}, environment);
    if (!duetline::test::connectCall(host, joiner)) {
        std::fprintf(stderr, "the call did not connect:\nhost:\n%sjoiner:\n%s", host.seen().c_str(),
                     joiner.seen().c_str());
        host.quit();
        joiner.quit();
        return {};
    }
    std::this_thread::sleep_for(seconds(1));
    const size_t frames = static_cast<size_t>((secondsLong + 5.0) * kRate);
    SourceRecorder mic(frames);
    SourceRecorder speaker(frames);
    CpuMeter cpu;
    cpu.add("host", host.pid());
    cpu.add("joiner", joiner.pid());
    if (server) {
        cpu.add("pulseaudio", *server);
    }
    recordPlayback(train, secondsLong, mic, speaker, cpu);
    const std::string usage = cpu.report();
    joiner.send("end");
    host.send("end");
    joiner.quit();
    host.quit();
    Measurement m = measure(mic, speaker);
    printRow("call", setting, m, usage);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the call's processes inherit this network.
    const bool isolated = duetline::test::enterPrivateNetwork();
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "needs the test sound server (scripts/test-services.sh)\n");
        return 2;
    }
    if (!isolated) {
        std::fprintf(stderr, "needs a private network namespace (run as root)\n");
        return 2;
    }
    const double callSeconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const double referenceSeconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    std::vector<std::string> settings{"unset", "10", "15", "20"};
    if (argc > 3) {
        settings.clear();
        std::stringstream list(argv[3]);
        std::string item;
        while (std::getline(list, item, ',')) {
            settings.push_back(item);
        }
    }
    // This process's own recorders and the player keep the server's defaults.
    ::unsetenv("PULSE_LATENCY_MSEC");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "SDL audio: %s\n", SDL_GetError());
        return 1;
    }

    duetline::test::ScratchDir scratch;
    const std::string callTrain = scratch.file("call-train.raw");
    const std::string referenceTrain = scratch.file("reference-train.raw");
    if (!scratch.ok() || !duetline::test::writeStereo(callTrain, chirpTrain(callSeconds)) ||
        !duetline::test::writeStereo(referenceTrain, chirpTrain(referenceSeconds))) {
        std::fprintf(stderr, "cannot write the chirp trains\n");
        return 1;
    }
    const std::optional<pid_t> server = soundServerPid();

    std::printf("mouth-to-ear: %.0f s call and %.0f s reference per setting, chirp every %.0f ms\n",
                callSeconds, referenceSeconds, static_cast<double>(kChirpPeriod) / kRate * 1e3);
    std::fflush(stdout);
    std::vector<Row> rows;
    int port = 18200;
    for (const std::string& setting : settings) {
        Row row{setting, runReference(setting, referenceTrain, referenceSeconds, server),
                runCall(setting, port++, callTrain, callSeconds, server)};
        rows.push_back(std::move(row));
    }

    std::printf("\n%-7s %21s %21s %12s %14s %8s\n", "PULSE_", "reference med/p95", "call med/p95",
                "difference", "call gaps", "missed");
    for (const Row& row : rows) {
        const double referenceMedian = percentile(row.reference.latencyMs, 0.5);
        const double callMedian = percentile(row.call.latencyMs, 0.5);
        std::printf("%-7s %10.1f/%6.1f ms %10.1f/%6.1f ms %9.1f ms %5d (%4.0f ms) %8d\n",
                    row.setting.c_str(), referenceMedian, percentile(row.reference.latencyMs, 0.95),
                    callMedian, percentile(row.call.latencyMs, 0.95), callMedian - referenceMedian,
                    row.call.heardGaps.count, row.call.heardGaps.totalMs, row.call.chirpsMissed);
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
}
