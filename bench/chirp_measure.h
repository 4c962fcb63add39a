#pragma once
// Mouth-to-ear measurement with a chirp train, shared by the audio benchmarks.
//
// A train of 5 ms chirps (one every 300 ms) over a quiet continuous 440 Hz tone is played into
// the virtual microphone; this process records the microphone (duet-mic) and the speaker tap
// (duet-speaker-tap) with SDL on one steady-clock timeline, finds every chirp in both with a
// matched filter and subtracts. Needs the test sound server (scripts/test-services.sh) and
// SDL_InitSubSystem(SDL_INIT_AUDIO) in the calling process.
//
// Usage (link the target duetline_chirp_measure):
//   const std::vector<float> train = chirpTrain(seconds);    // mono, 48 kHz
//   duetline::test::writeStereo(path, train);                // sound_helpers.h
//   SourceRecorder mic(frames), speaker(frames);             // frames: seconds * kRate + margin
//   CpuMeter cpu; cpu.add("host", pid);
//   recordPlayback(path, seconds, mic, speaker, cpu);        // plays the train, records both
//   const Measurement m = measure(mic, speaker);
//   percentile(m.latencyMs, 0.5);                            // median mouth-to-ear, ms
//   for (const ChirpResult& c : m.chirps) { c.saidSeconds; c.latencyMs; }  // latency vs time
//   m.heardGaps.count, m.dropouts, m.dips, m.heardSeconds;   // smoothness of what was played
//   m.tone.worstPitchPercent, m.tone.jumps;                  // what playout did to the tone
//   cpu.usage();                                             // % of one core per process

#include <SDL.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace duetline::bench {

constexpr double kRate = 48000.0;
constexpr size_t kChirpSamples = 240;   // 5 ms
constexpr size_t kChirpPeriod = 14400;  // 300 ms: longer than any delay a call can build
constexpr size_t kGapSamples = 8;       // exact zeros in a row that make a gap
constexpr size_t kDropoutWindow = 480;  // 10 ms

// `seconds` of tone with a chirp every kChirpPeriod from 0.5 s on; mono at kRate.
std::vector<float> chirpTrain(double seconds);

// One SDL capture device recording its left channel into memory reserved up front, with the
// steady-clock time of every callback so sample positions can be put on a common timeline.
class SourceRecorder {
public:
    struct Block {
        int64_t nanoseconds;   // steady clock, when the callback ran
        uint64_t framesAfter;  // frames recorded once this block is in
    };

    explicit SourceRecorder(size_t maxFrames);
    SourceRecorder(const SourceRecorder&) = delete;
    SourceRecorder& operator=(const SourceRecorder&) = delete;
    ~SourceRecorder();

    bool open(const std::string& name);  // 48 kHz, 2 channels, 128-frame callbacks
    void close();

    std::vector<float> samples() const;
    std::vector<Block> blocks() const;

private:
    static void callback(void* user, uint8_t* stream, int bytes);

    std::vector<float> samples_;
    std::vector<Block> blocks_;
    std::atomic<size_t> frames_{0};
    std::atomic<size_t> blockCount_{0};
    SDL_AudioDeviceID device_ = 0;
};

// Sample positions to steady-clock seconds. A sample cannot reach the callback before it was
// recorded, so the lower envelope of (callback time - position / rate) estimates when position
// 0 was recorded. The device clock drifts against the steady clock (hundreds of ppm here), so
// the envelope is taken locally: the lowest point in the window before and the one after a
// position (about 2.5 s each), joined by a straight line.
class Timeline {
public:
    explicit Timeline(std::vector<SourceRecorder::Block> blocks, double windowSeconds = 2.5);

    bool ok() const { return !blocks_.empty(); }
    double timeOf(double position) const;  // position in samples -> steady-clock seconds

    // How far the local estimate moved from the first block to the last: clock drift plus any
    // captured audio that was dropped.
    double driftMs() const;
    // The most the recorder lagged behind the local estimate for a whole second.
    double spreadMs() const;

private:
    double zeroAt(double positionSeconds) const;

    struct Point {
        double at;     // position, seconds
        double start;  // callback time - position, seconds
    };
    std::vector<Point> blocks_;
    double window_;
};

// Positions (in samples, sub-sample precision) of the chirps in a recording.
std::vector<double> findChirps(const std::vector<float>& recording);

struct Gaps {
    int count = 0;
    double totalMs = 0.0;
    std::vector<double> startSeconds;  // of the first 12, from the first sound on
};

// Runs of at least kGapSamples of exact silence between the first and last sound.
Gaps countGaps(const std::vector<float>& recording);

// Dropouts: stretches where a 10 ms window (sliding in 1 ms steps) between the first and last
// sound has an RMS below `fraction` of the median window RMS without holding a gap: the tone
// went weak (concealment, a cut) rather than silent. Each stretch counts once. Dips are the
// deeper ones, below kDipFraction, which a listener hears as the sound fading out and back.
constexpr double kDipFraction = 0.3;
int countDropouts(const std::vector<float>& recording, double fraction = 0.5);

// The tone under the chirps, read as a listener hears it: its pitch in every 100 ms block, and
// jumps of its phase between 5 ms steps (audio cut or inserted other than in whole periods of
// the tone). Windows near a chirp and weak ones (dips, gaps) are left out.
constexpr double kPitchTolerancePercent = 0.5;
constexpr double kPhaseJumpRadians = 0.3;  // 0.11 ms of the tone
struct ToneReading {
    int blocks = 0;                  // 100 ms blocks read
    int blocksOffPitch = 0;          // of those, off by more than kPitchTolerancePercent
    double worstPitchPercent = 0.0;  // the largest deviation of any block, + or -
    int jumps = 0;
};
ToneReading readTone(const std::vector<float>& recording, const std::vector<double>& chirps);

// Seconds from the first to the last sound of a recording.
double soundSeconds(const std::vector<float>& recording);

double percentile(std::vector<double> values, double fraction);  // NAN when empty

// User plus system time of a process, in seconds; empty once it is gone.
std::optional<double> cpuSeconds(pid_t pid);

// The pulseaudio whose command line names the folder of PULSE_SERVER's socket.
std::optional<pid_t> soundServerPid();

// CPU time of a set of processes from start() on, in % of one core.
class CpuMeter {
public:
    struct Usage {
        std::string name;
        double percent;  // NAN when the process could not be read
    };
    void add(const std::string& name, pid_t pid);
    void start();
    std::vector<Usage> usage() const;
    std::string report() const;  // "name 3.1%  name 0.4%"

private:
    struct Entry {
        std::string name;
        pid_t pid;
        std::optional<double> before;
    };
    std::vector<Entry> entries_;
    std::chrono::steady_clock::time_point started_;
};

// Opens both recorders, starts `cpu`, plays the raw stereo train at `trainPath` into the
// microphone (at most seconds + 10 s), then closes the recorders. False when the player did
// not finish in time or a recorder did not open.
bool recordPlayback(const std::string& trainPath, double seconds, SourceRecorder& mic,
                    SourceRecorder& speaker, CpuMeter& cpu);

struct ChirpResult {
    double saidSeconds;  // steady clock (as steady_clock::now()), when it entered the microphone
    double latencyMs;    // NAN when it was not heard within a period
};

struct Measurement {
    bool ok = false;
    std::vector<double> latencyMs;    // heard chirps, in order
    std::vector<ChirpResult> chirps;  // every chirp played, in order
    int chirpsPlayed = 0;
    int chirpsMissed = 0;
    Gaps heardGaps;
    Gaps micGaps;
    int dropouts = 0;           // on the speaker
    int dips = 0;               // on the speaker
    ToneReading tone;           // on the speaker
    double heardSeconds = 0.0;  // of sound on the speaker
    double spreadMs = 0.0;      // worse of the two recorders
    double driftMs = 0.0;       // speaker timeline's, see Timeline::driftMs
};

// Pairs every chirp on the microphone with the first one on the speaker after it.
Measurement measure(const SourceRecorder& mic, const SourceRecorder& speaker);

}  // namespace duetline::bench
