// Counts what the joiner's send path does to a clean microphone signal. A pure tone plays into
// the virtual microphone; the real CaptureStream fills a capture ring as the call's would, the
// real send loop reads, encodes and "sends" a frame every 20 ms, and every frame it hands to
// the encoder is checked for breaks in the tone (tone_check.h). A second, independent capture
// stream on the same microphone checks the tone as the sound server delivers it, so what the
// send path adds is the difference between the two columns.
//
// Run as root under the test sound server:
//   source scripts/test-services.sh; start_sound
//   send_path_tool [seconds per call, default 5] [calls, default 5]
//                  [periods, default 128,256,512] [loads, default quiet,cpu]
// "cpu" runs `stress-ng --cpu <cores>` (bounded by its own --timeout) during those calls.
//
// Per call it prints the frames sent, the breaks, exact-zero runs, repeated samples and
// unpaired channels in the sent frames from the tone's first sound on, how the ring was read
// (short: frames that consumed fewer than 1920 samples; skipped: samples consumed but never
// sent; left: the least and most left unread after a read, past the first second), the
// reference stream's breaks, its longest wait between two device callbacks and the share of
// callbacks that came in bursts (within 0.3 ms of the one before), the longest gap between two
// sends and the CPU time of the loop's thread; then totals, median and worst per load and
// period. With SEND_PATH_DUMP=DIR the last call's reference recording (mic.raw, float32
// stereo), callback times (mic.times), sent frames (sent.raw) and per-frame reads
// (sent.frames: ms, samples consumed, samples left) are written there.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_device.h"
#include "audio/audio_encoder.h"
#include "audio/capture_stream.h"
#include "audio/sample_ring.h"
#include "audio/send_loop.h"
#include "audio/tone_check.h"

extern char** environ;

namespace {

using duetline::test::ToneBreaks;
using duetline::test::ToneCheck;
using Clock = std::chrono::steady_clock;

constexpr double kRate = 48000.0;
constexpr double kToneHz = 997.0;  // no whole number of cycles in any block size used here
constexpr double kToneAmplitude = 0.5;
constexpr size_t kFrameSamples = 1920;

// A child process started with posix_spawnp, stopped by its own pid.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    bool ok() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

bool writeToneWav(const std::string& path, double seconds) {
    const auto frames = static_cast<uint32_t>(seconds * kRate);
    const uint32_t dataBytes = frames * 2 * 4;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(3);  // IEEE float
    u16(2);
    u32(48000);
    u32(48000 * 8);
    u16(8);
    u16(32);
    out.write("data", 4);
    u32(dataBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const auto s = static_cast<float>(kToneAmplitude * std::sin(2.0 * M_PI * kToneHz * t));
        out.write(reinterpret_cast<const char*>(&s), 4);
        out.write(reinterpret_cast<const char*>(&s), 4);
    }
    return static_cast<bool>(out);
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The reference: the microphone as a second capture stream delivers it.
struct Reference {
    static constexpr size_t kKeptTimes = 1 << 16;
    static constexpr size_t kKeptSamples = 1 << 21;
    ToneCheck check{kToneHz, kRate, kToneAmplitude};
    std::vector<Clock::time_point> times = std::vector<Clock::time_point>(kKeptTimes);
    std::vector<float> samples = std::vector<float>(kKeptSamples);
    size_t calls = 0;
    size_t kept = 0;
    static void callback(void* user, uint8_t* input, int bytes) {
        auto* self = static_cast<Reference*>(user);
        if (self->calls < kKeptTimes) {
            self->times[self->calls++] = Clock::now();
        }
        const size_t count = static_cast<size_t>(bytes) / sizeof(float);
        const size_t room = std::min(count, kKeptSamples - self->kept);
        std::memcpy(self->samples.data() + self->kept, input, room * sizeof(float));
        self->kept += room;
        self->check.feed(reinterpret_cast<const float*>(input),
                         static_cast<size_t>(bytes) / (2 * sizeof(float)));
    }
};

struct CallResult {
    bool ok = false;
    int32_t period = 0;
    size_t sent = 0;
    bool numbering = true;  // consecutive sequence numbers, one message per tick
    ToneBreaks sentTone;
    ToneBreaks micTone;
    size_t shortFrames = 0;
    uint64_t skippedSamples = 0;
    size_t skipEvents = 0;
    double longestGapMs = 0.0;
    double loopCpuPercent = 0.0;
    // How the device delivers: the longest wait between two callbacks, and the share of
    // callbacks that came within 0.3 ms of the one before (blocks arriving in bursts).
    double micLongestMs = 0.0;
    double micBurstShare = 0.0;
    uint64_t leftLeast = UINT64_MAX;  // unread samples after a read, over the call
    uint64_t leftMost = 0;
};

CallResult runCall(const std::string& wav, int32_t period, double seconds) {
    CallResult result;
    // The player is the microphone's source: starved of CPU it would put gaps into the very
    // signal the tool checks, so it runs ahead of the load where the system allows.
    Child player({"nice", "-n", "-15", "timeout", "-k", "1",
                  std::to_string(static_cast<int>(seconds) + 6), "paplay", "--device=duet-mic-feed",
                  wav});
    if (!player.ok()) {
        return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the tone is under way

    Reference reference;
    auto referenceDevice = duetline::AudioDevice::open(duetline::AudioDevice::Direction::Capture,
                                                       period, &Reference::callback, &reference);
    duetline::SampleRing ring(duetline::kCaptureRingSamples);
    auto capture = duetline::CaptureStream::open(&ring, period);
    if (!capture || !referenceDevice) {
        std::fputs("no capture device\n", stderr);
        return result;
    }
    result.period = capture->stream->periodFrames();

    auto encoder = duetline::AudioEncoder::create(48000, 2, 64000);
    std::atomic<bool> running{true};
    uint16_t sequence = 0;
    std::atomic<bool> muted{false};
    std::atomic<float> micLevel{0.0f};
    ToneCheck sentCheck(kToneHz, kRate, kToneAmplitude);
    const size_t most = static_cast<size_t>(seconds * 50.0) + 200;
    std::vector<uint64_t> readAfter;  // the ring's read index after each frame
    readAfter.reserve(most);
    std::vector<uint64_t> leftAfter;  // and what it still held
    leftAfter.reserve(most);
    std::vector<Clock::time_point> sendTimes;
    sendTimes.reserve(most);
    std::vector<float> sentPcm;
    sentPcm.reserve(most * kFrameSamples);
    uint16_t expected = 0;
    double cpuStart = 0.0;
    double cpuEnd = 0.0;

    duetline::SendLoopContext context{
        running,
        Clock::now(),
        sequence,
        encoder ? &*encoder : nullptr,
        ring,
        muted,
        micLevel,
        [&](const uint8_t* data, size_t size) {
            if (sendTimes.size() < most) {
                sendTimes.push_back(Clock::now());
            }
            if (size >= 2) {
                const auto seq = static_cast<uint16_t>(data[0] | (data[1] << 8));
                result.numbering = result.numbering && seq == expected;
            }
            ++expected;
            return true;
        },
        [&](const float* pcm, size_t samples) {
            sentCheck.feed(pcm, samples / 2);
            if (sentPcm.size() + samples <= sentPcm.capacity()) {
                sentPcm.insert(sentPcm.end(), pcm, pcm + samples);
            }
            if (readAfter.size() < most) {
                const uint64_t r = ring.readIndex();
                readAfter.push_back(r);
                leftAfter.push_back(ring.writeIndex() - r);
            }
        }};
    const uint64_t readBefore = ring.readIndex();
    std::thread loop([&] {
        cpuStart = threadCpuSeconds();
        duetline::runSendLoop(context);
        cpuEnd = threadCpuSeconds();
    });
    const auto begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    running = false;
    loop.join();
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - begun).count();
    capture->stream.reset();
    referenceDevice.reset();
    player.stop();

    result.ok = true;
    result.sent = sendTimes.size();
    result.sentTone = sentCheck.result();
    result.micTone = reference.check.result();
    if (const char* dump = std::getenv("SEND_PATH_DUMP")) {
        std::ofstream(std::string(dump) + "/mic.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(reference.samples.data()),
                   static_cast<std::streamsize>(reference.kept * sizeof(float)));
        std::ofstream(std::string(dump) + "/sent.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(sentPcm.data()),
                   static_cast<std::streamsize>(sentPcm.size() * sizeof(float)));
        std::ofstream frames(std::string(dump) + "/sent.frames");
        for (size_t i = 0; i < readAfter.size(); ++i) {
            frames << (i < sendTimes.size()
                           ? std::chrono::duration<double, std::milli>(sendTimes[i] - begun).count()
                           : 0.0)
                   << " " << readAfter[i] - (i == 0 ? readBefore : readAfter[i - 1]) << " "
                   << leftAfter[i] << "\n";
        }
        std::ofstream times(std::string(dump) + "/mic.times");
        for (size_t i = 0; i < reference.calls; ++i) {
            times << std::chrono::duration<double, std::milli>(reference.times[i] - begun).count()
                  << "\n";
        }
    }
    uint64_t previous = readBefore;
    for (uint64_t r : readAfter) {
        const uint64_t consumed = r - previous;
        if (consumed < kFrameSamples) {
            ++result.shortFrames;
        } else if (consumed > kFrameSamples) {
            ++result.skipEvents;
            result.skippedSamples += consumed - kFrameSamples;
        }
        previous = r;
    }
    for (size_t i = 1; i < sendTimes.size(); ++i) {
        result.longestGapMs = std::max(
            result.longestGapMs,
            std::chrono::duration<double, std::milli>(sendTimes[i] - sendTimes[i - 1]).count());
    }
    result.loopCpuPercent = 100.0 * (cpuEnd - cpuStart) / wallSeconds;
    size_t bursts = 0;
    for (size_t i = 1; i < reference.calls; ++i) {
        const double gap =
            std::chrono::duration<double, std::milli>(reference.times[i] - reference.times[i - 1])
                .count();
        result.micLongestMs = std::max(result.micLongestMs, gap);
        bursts += gap < 0.3 ? 1 : 0;
    }
    result.micBurstShare =
        reference.calls > 1 ? static_cast<double>(bursts) / static_cast<double>(reference.calls - 1)
                            : 0.0;
    // The first second is the start; the range of what stays unread is the steady state's.
    for (size_t i = 50; i < leftAfter.size(); ++i) {
        result.leftLeast = std::min(result.leftLeast, leftAfter[i]);
        result.leftMost = std::max(result.leftMost, leftAfter[i]);
    }
    return result;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::vector<std::string> periods = split(argc > 3 ? argv[3] : "128,256,512");
    const std::vector<std::string> loads = split(argc > 4 ? argv[4] : "quiet,cpu");
    if (std::getenv("PULSE_SERVER") == nullptr || seconds <= 0.0 || calls <= 0) {
        std::fputs(
            "usage (under the test sound server): send_path_tool [seconds] [calls] "
            "[periods] [loads]\n",
            stderr);
        return 2;
    }
    char dir[] = "/tmp/duetline-send-path.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    const std::string wav = std::string(dir) + "/tone.wav";
    if (!writeToneWav(wav, seconds + 4.0)) {
        return 1;
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("tone %.0f Hz at %.2f, %.1f s calls, ring %llu samples, %u cores\n", kToneHz,
                kToneAmplitude, seconds,
                static_cast<unsigned long long>(duetline::kCaptureRingSamples), cores);
    std::printf("%-5s %6s %4s | %5s %6s %5s %5s %5s | %5s %7s %11s | %6s %6s %5s | %6s %5s\n",
                "load", "period", "call", "sent", "breaks", "zeros", "reps", "unpr", "short",
                "skipped", "left", "micbrk", "mic_ms", "burst", "gap_ms", "cpu%");
    for (const auto& load : loads) {
        for (const auto& periodText : periods) {
            const int32_t period = std::atoi(periodText.c_str());
            std::optional<Child> stress;
            if (load == "cpu") {
                const double total = static_cast<double>(calls) * (seconds + 1.5) + 5.0;
                stress.emplace(std::vector<std::string>{
                    "stress-ng", "--cpu", std::to_string(cores), "--timeout",
                    std::to_string(static_cast<int>(total)) + "s", "--quiet"});
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            std::vector<double> breaks;
            uint64_t totalBreaks = 0;
            uint64_t totalMic = 0;
            uint64_t totalShort = 0;
            uint64_t totalSkipped = 0;
            for (int call = 1; call <= calls; ++call) {
                const CallResult r = runCall(wav, period, seconds);
                if (!r.ok) {
                    return 1;
                }
                const ToneBreaks& t = r.sentTone;
                std::printf(
                    "%-5s %6d %4d | %5zu %6llu %5llu %5llu %5llu | %5zu %7llu %5llu-%-5llu | "
                    "%6llu %6.1f %4.0f%% | %6.1f %5.2f%s",
                    load.c_str(), r.period, call, r.sent, static_cast<unsigned long long>(t.breaks),
                    static_cast<unsigned long long>(t.zeroRuns),
                    static_cast<unsigned long long>(t.repeats),
                    static_cast<unsigned long long>(t.unpaired), r.shortFrames,
                    static_cast<unsigned long long>(r.skippedSamples),
                    static_cast<unsigned long long>(r.leftLeast),
                    static_cast<unsigned long long>(r.leftMost),
                    static_cast<unsigned long long>(r.micTone.breaks), r.micLongestMs,
                    100.0 * r.micBurstShare, r.longestGapMs, r.loopCpuPercent,
                    r.numbering ? "" : " NUMBERING");
                if (t.breaks > 0) {
                    std::printf("  at ms");
                    for (size_t i = 0; i < std::min<uint64_t>(t.breaks, ToneBreaks::kKeptPositions);
                         ++i) {
                        std::printf(" %.0f", static_cast<double>(t.breakAt[i]) / 48.0);
                    }
                }
                std::printf("\n");
                std::fflush(stdout);
                breaks.push_back(static_cast<double>(t.breaks));
                totalBreaks += t.breaks;
                totalMic += r.micTone.breaks;
                totalShort += r.shortFrames;
                totalSkipped += r.skippedSamples;
            }
            std::printf(
                "%-5s %6d  sum | breaks %llu (median %.1f, worst %.0f per call), short frames "
                "%llu, skipped samples %llu, mic breaks %llu\n",
                load.c_str(), period, static_cast<unsigned long long>(totalBreaks), median(breaks),
                *std::max_element(breaks.begin(), breaks.end()),
                static_cast<unsigned long long>(totalShort),
                static_cast<unsigned long long>(totalSkipped),
                static_cast<unsigned long long>(totalMic));
            std::fflush(stdout);
        }
    }
    std::remove(wav.c_str());
    ::rmdir(dir);
    return 0;
}
