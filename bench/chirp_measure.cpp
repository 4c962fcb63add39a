/*
 * Measures mouth-to-ear audio by playing a steady tone with chirps on top into a microphone and
 * recording both that microphone and the speaker. recordPlayback fills two SourceRecorders from
 * SDL's audio threads while a CpuMeter runs, and measure must come after it, once both recorders
 * are closed. A Timeline turns sample positions into steady clock times, so chirps found in the
 * two recordings can be paired and subtracted to give latency. The speaker recording is also
 * searched for stretches of zeros, weak spots, phase jumps and pitch error in the tone.
 */
#include "chirp_measure.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "session/sound_helpers.h"

namespace duetline::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Chirp and tone add up to at most 0.6, so the mixed signal stays below full scale and is not
// clipped.
constexpr float kChirpAmplitude = 0.5f;
constexpr float kToneAmplitude = 0.1f;
// 20 ms hold 8.8 of its periods, so a cut or an insertion of anything but whole periods of the
// tone (a frame dropped, a frame played at another rate) moves its phase.
constexpr double kToneHz = 440.0;
// Only soundSpan uses this level, to trim the silence at both ends. It is a hundredth of the
// tone's amplitude, so the tone passes it at once.
constexpr float kSoundThreshold = 1e-3f;

// 1 kHz to 6 kHz in 5 ms under a Hann window: short, and clear of the 440 Hz tone.
std::vector<float> chirpTemplate() {
    std::vector<float> chirp(kChirpSamples);
    const double duration = static_cast<double>(kChirpSamples) / kRate;
    const double f0 = 1000.0;
    const double f1 = 6000.0;
    for (size_t i = 0; i < kChirpSamples; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The phase is the integral of a frequency rising linearly from f0 to f1, which is where
        // the 0.5 comes from. Its slope at t = duration is f0 + (f1 - f0), or 6 kHz.
        const double phase = 2.0 * M_PI * (f0 * t + 0.5 * (f1 - f0) / duration * t * t);
        // Dividing by kChirpSamples - 1 brings the window to zero on the last sample as well as
        // the first, so the chirp starts and ends without a click.
        const double window =
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (kChirpSamples - 1));
        chirp[i] = static_cast<float>(window * std::sin(phase));
    }
    return chirp;
}

// [first, last) of the samples between the first and the last sound.
std::pair<size_t, size_t> soundSpan(const std::vector<float>& recording) {
    // In a recording with no sound, start runs to the size and the second loop never moves, giving
    // an empty span (start == end) rather than a reversed one. Callers subtract the two unsigned
    // values and depend on that.
    size_t start = 0;
    while (start < recording.size() && std::fabs(recording[start]) < kSoundThreshold) {
        ++start;
    }
    size_t end = recording.size();
    while (end > start && std::fabs(recording[end - 1]) < kSoundThreshold) {
        --end;
    }
    return {start, end};
}

}  // namespace

// The tone is computed from the sample index, so its phase runs unbroken through the whole train,
// which readTone relies on. A fraction of a sample in the length is cut off.
std::vector<float> chirpTrain(double seconds) {
    const std::vector<float> chirp = chirpTemplate();
    const size_t count = static_cast<size_t>(seconds * kRate);
    std::vector<float> train(count);
    for (size_t i = 0; i < count; ++i) {
        train[i] =
            kToneAmplitude *
            static_cast<float>(std::sin(2.0 * M_PI * kToneHz * static_cast<double>(i) / kRate));
    }
    // The first chirp after half a second, so the tone is already flowing.
    for (size_t at = 24000; at + kChirpSamples < count; at += kChirpPeriod) {
        for (size_t i = 0; i < kChirpSamples; ++i) {
            // Chirps are added to the tone instead of replacing it, so the tone never pauses. The
            // outer loop's bound leaves out a last chirp that would not fit whole.
            train[at + i] += kChirpAmplitude * chirp[i];
        }
    }
    return train;
}

// Both buffers get their full size here because the audio thread must not allocate. There is room
// for one block entry per 16 frames, plus 16: 48000 frames give 3016 entries, while callbacks of
// 128 frames need 375.
SourceRecorder::SourceRecorder(size_t maxFrames)
    : samples_(maxFrames), blocks_(maxFrames / 16 + 16) {}

// Closing the device ends the callbacks before the buffers they write to are freed.
SourceRecorder::~SourceRecorder() {
    close();
}

// Opens a capture device by name and starts it at once. The counters are not reset, so opening
// again after close would append to the earlier recording.
bool SourceRecorder::open(const std::string& name) {
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    // 128 frames are 2.7 ms at 48 kHz. Short blocks give Timeline many arrival times to choose
    // from.
    want.samples = 128;
    want.callback = &SourceRecorder::callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // The 1 asks for capture. The final 0 allows no change of format, so SDL converts if the
    // device differs and the callback can count on stereo floats at 48 kHz.
    device_ = SDL_OpenAudioDevice(name.c_str(), 1, &want, &have, 0);
    if (device_ == 0) {
        return false;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

// May be called repeatedly, as the destructor and the failure path of recordPlayback do. What was
// recorded stays readable afterwards.
void SourceRecorder::close() {
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);
        device_ = 0;
    }
}

// Copies only the part the callback has published. The load pairs with the callback's release
// store, so each sample below the count is completely written.
std::vector<float> SourceRecorder::samples() const {
    return {samples_.begin(), samples_.begin() + static_cast<long>(frames_.load())};
}

std::vector<SourceRecorder::Block> SourceRecorder::blocks() const {
    return {blocks_.begin(), blocks_.begin() + static_cast<long>(blockCount_.load())};
}

// Audio thread: copies into memory reserved up front, nothing else.
void SourceRecorder::callback(void* user, uint8_t* stream, int bytes) {
    auto* self = static_cast<SourceRecorder*>(user);
    // The time is taken before the copying, so the stamp is the block's arrival and does not
    // include the work below.
    const int64_t now = Clock::now().time_since_epoch().count();
    const auto* in = reinterpret_cast<const float*>(stream);
    // Two float channels make 8 bytes a frame: 1024 bytes are 128 frames. Only the left channel is
    // kept below, and frames beyond the reserved memory are dropped.
    const size_t frames = static_cast<size_t>(bytes) / (2 * sizeof(float));
    size_t have = self->frames_.load(std::memory_order_relaxed);
    for (size_t i = 0; i < frames && have < self->samples_.size(); ++i) {
        self->samples_[have++] = in[2 * i];
    }
    // The samples are stored before the count that covers them. Relaxed loads are enough in here
    // because the callback is the only writer of both counters.
    self->frames_.store(have, std::memory_order_release);
    const size_t block = self->blockCount_.load(std::memory_order_relaxed);
    if (block < self->blocks_.size()) {
        self->blocks_[block] = {now, have};
        self->blockCount_.store(block + 1, std::memory_order_release);
    }
}

// Each block becomes a point: its position in seconds of audio, and the clock time sample zero
// would have had if the block had come without delay. A block ending at frame 48000 that arrives
// at 101.003 s puts the start at 100.003 s. Late delivery can only push that value up, so the
// lowest points are the most exact.
Timeline::Timeline(std::vector<SourceRecorder::Block> blocks, double windowSeconds)
    : window_(windowSeconds) {
    // The recorder stores raw clock ticks, and the factor 1e-9 below is right only if a tick is a
    // nanosecond.
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    for (const SourceRecorder::Block& block : blocks) {
        const double at = static_cast<double>(block.framesAfter) / kRate;
        blocks_.push_back({at, static_cast<double>(block.nanoseconds) * 1e-9 - at});
    }
    // zeroAt finds its points by binary search and takes the ends from front and back, so the
    // order must hold.
    std::stable_sort(blocks_.begin(), blocks_.end(),
                     [](const Point& a, const Point& b) { return a.at < b.at; });
}

// The lowest point in [at - window, at] and the lowest in [at, at + window], joined by a line:
// a lower envelope that follows a steady drift instead of lagging it by half a window. Near
// either end of the recording the pair of windows shifts inwards and the line is extended.
double Timeline::zeroAt(double at) const {
    const auto lowestIn = [&](double from, double to) -> std::optional<Point> {
        auto it = std::lower_bound(blocks_.begin(), blocks_.end(), from,
                                   [](const Point& p, double value) { return p.at < value; });
        std::optional<Point> lowest;
        for (; it != blocks_.end() && it->at <= to; ++it) {
            if (!lowest || it->start < lowest->start) {
                lowest = *it;
            }
        }
        return lowest;
    };
    // Needs at least one block; measure checks ok() before it asks for times.
    const double first = blocks_.front().at;
    const double last = blocks_.back().at;
    // Keeps the span two windows wide where the recording allows it. With a 5 s window and blocks
    // from 0 to 60 s, at = 58 first gives 53 to 60, then from moves back to 50 and the middle is
    // 55.
    double from = std::max(first, at - window_);
    double to = std::min(last, from + 2.0 * window_);
    from = std::max(first, to - 2.0 * window_);
    const double middle = 0.5 * (from + to);
    const std::optional<Point> before = lowestIn(from, middle);
    const std::optional<Point> after = lowestIn(middle, to);
    // Two low points close together would turn a small timing error into a steep line, so then the
    // lower of the two is used instead.
    if (before && after && after->at - before->at > 0.25 * window_) {
        // The share may lie outside 0 to 1, which extends the line: with lows at 52 s and 57 s, at
        // = 58 gives 1.2.
        const double share = (at - before->at) / (after->at - before->at);
        return before->start + share * (after->start - before->start);
    }
    if (before && after) {
        return std::min(before->start, after->start);
    }
    if (before || after) {
        return before ? before->start : after->start;
    }
    return at < first ? blocks_.front().start : blocks_.back().start;
}

// Takes a position in samples, which may be fractional as findChirps returns it, and gives seconds
// on the steady clock. Times from two recorders can therefore be subtracted directly.
double Timeline::timeOf(double position) const {
    const double at = position / kRate;
    return zeroAt(at) + at;
}

// Positive when the device delivered samples more slowly than kRate by the steady clock, since the
// estimated start then moves later.
double Timeline::driftMs() const {
    if (blocks_.size() < 2) {
        return 0.0;
    }
    return (zeroAt(blocks_.back().at) - zeroAt(blocks_.front().at)) * 1e3;
}

// Cuts the recording into stretches of up to 1 s and compares the best arrival in each with the
// envelope at its middle. If every block of a stretch came 3 ms late, it shows here as about 3 ms
// of doubt in the times. The first block of a stretch always belongs to it, so the loop advances.
double Timeline::spreadMs() const {
    double worst = 0.0;
    size_t first = 0;
    while (first < blocks_.size()) {
        size_t end = first;
        double lowest = 1e300;
        while (end < blocks_.size() && blocks_[end].at - blocks_[first].at < 1.0) {
            lowest = std::min(lowest, blocks_[end].start);
            ++end;
        }
        const double middle = 0.5 * (blocks_[first].at + blocks_[end - 1].at);
        worst = std::max(worst, lowest - zeroAt(middle));
        first = end;
    }
    return worst * 1e3;
}

// Slides the chirp's template along the recording and returns the matching positions in rising
// order, in fractions of a sample. A recording no longer than one chirp gives none.
std::vector<double> findChirps(const std::vector<float>& recording) {
    const std::vector<float> chirp = chirpTemplate();
    // Dividing by the template's own energy makes the score read as amplitude: a chirp arriving
    // with a peak of 0.3 scores about 0.3.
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
    // Chirps are a whole period apart, so half a period holds one chirp at most. Skipping that far
    // after a hit also keeps side peaks and short echoes from counting as further chirps.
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
        // Fits a parabola through the best score and its neighbours to place the peak between
        // samples. Scores of 0.3, 0.5 and 0.4 give 0.5 * (-0.1) / (-0.3), about 0.17 of a sample
        // towards the higher neighbour. A denominator that is not negative has no peak, and the
        // offset stays 0.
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

// Counts runs of exact zeros inside the sound. A tone touches zero only for a moment, so a run of
// kGapSamples or more means no audio was there.
Gaps countGaps(const std::vector<float>& recording) {
    const auto [start, end] = soundSpan(recording);
    Gaps gaps;
    size_t run = 0;
    for (size_t i = start; i <= end; ++i) {
        // The loop goes one step past the span to close a run, and testing i < end first keeps
        // that step from reading the recording.
        if (i < end && recording[i] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= kGapSamples) {
            ++gaps.count;
            gaps.totalMs += static_cast<double>(run) / kRate * 1e3;
            // Only the first 12 start times are kept, counted from the first sound; count and
            // totalMs go on for all gaps.
            if (gaps.startSeconds.size() < 12) {
                gaps.startSeconds.push_back(static_cast<double>(i - run - start) / kRate);
            }
        }
        run = 0;
    }
    return gaps;
}

// Counts stretches whose level falls below a fraction of the recording's median level, so the
// result does not depend on volume. measure calls it twice, with the default fraction and with
// kDipFraction.
int countDropouts(const std::vector<float>& recording, double fraction) {
    const auto [start, end] = soundSpan(recording);
    if (end < start + 10 * kDropoutWindow) {
        return 0;
    }
    // Running sums of the energy and of samples inside a gap, so every 1 ms step of a 10 ms
    // window costs the same: a weak spot not aligned to any grid is still seen whole.
    std::vector<double> energy(end - start + 1, 0.0);
    std::vector<uint32_t> inGap(end - start + 1, 0);
    size_t run = 0;
    for (size_t i = start; i < end; ++i) {
        energy[i - start + 1] =
            energy[i - start] + static_cast<double>(recording[i]) * recording[i];
        run = recording[i] == 0.0f ? run + 1 : 0;
        // Counts samples from the point where a run of zeros reaches kGapSamples. Two entries that
        // differ mean a gap was marked between them.
        inGap[i - start + 1] = inGap[i - start] + (run >= kGapSamples ? 1 : 0);
    }
    constexpr size_t kStep = 48;
    std::vector<double> levels;
    std::vector<bool> holdsGap;
    // The bound includes kGapSamples because holdsGap reads that far past the window; the furthest
    // index is the last element.
    for (size_t at = 0; at + kDropoutWindow + kGapSamples <= end - start; at += kStep) {
        levels.push_back(std::sqrt((energy[at + kDropoutWindow] - energy[at]) / kDropoutWindow));
        // A gap's first samples are not marked until its run is long enough: look a little on.
        holdsGap.push_back(inGap[at + kDropoutWindow + kGapSamples] != inGap[at]);
    }
    const double weak = fraction * percentile(levels, 0.5);
    // The first and last 20 ms hold the tone's own start and end.
    const size_t edge = 2 * kDropoutWindow / kStep;
    int dropouts = 0;
    bool inDropout = false;
    for (size_t i = edge; i + edge < levels.size(); ++i) {
        // Windows touching a run of zeros are left to countGaps, so one fault is not counted both
        // as a gap and as a dropout.
        const bool low = levels[i] < weak && !holdsGap[i];
        // Counts only the step into a weak stretch, so one that covers many overlapping windows is
        // a single dropout.
        dropouts += low && !inDropout ? 1 : 0;
        inDropout = low;
    }
    return dropouts;
}

// Compares the tone's phase from window to window: a sudden step is audio cut or inserted, a
// constant one is a pitch error. The chirps must be in rising order, as findChirps gives them. A
// recording that is too short returns the reading unfilled.
ToneReading readTone(const std::vector<float>& recording, const std::vector<double>& chirps) {
    ToneReading reading;
    const auto [start, end] = soundSpan(recording);
    // The tone's phase in Hann-windowed 10 ms windows every 5 ms: at 440 Hz the window's
    // leakage from the tone's image at 880 Hz is below -50 dB, so the phase reads to a few
    // thousandths of a radian.
    constexpr size_t kWindow = 480;
    constexpr size_t kHop = 240;
    constexpr size_t kHopsPerBlock = 20;  // 100 ms
    const double omega = 2.0 * M_PI * kToneHz / kRate;
    std::vector<double> hann(kWindow);
    for (size_t i = 0; i < kWindow; ++i) {
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (kWindow - 1));
    }
    struct Window {
        double phase;
        double amplitude;
        bool clear;  // no chirp in or near it
    };
    std::vector<Window> windows;
    size_t nextChirp = 0;
    // Skip the first and last 100 ms: the tone's own start and end.
    for (size_t at = start + 4800; at + kWindow + 4800 <= end; at += kHop) {
        double re = 0.0;
        double im = 0.0;
        for (size_t i = 0; i < kWindow; ++i) {
            // The reference runs on the index in the whole recording, not in the window. An
            // undisturbed tone thus has the same phase in each window, and steps between windows
            // are zero.
            const double n = static_cast<double>(at + i);
            const double x = hann[i] * recording[at + i];
            re += x * std::cos(omega * n);
            im -= x * std::sin(omega * n);
        }
        // Windows only move forward, so a chirp that ended more than one window length before this
        // one is passed for good.
        while (nextChirp < chirps.size() &&
               chirps[nextChirp] + kChirpSamples + kWindow < static_cast<double>(at)) {
            ++nextChirp;
        }
        const bool chirpNear =
            nextChirp < chirps.size() &&
            chirps[nextChirp] < static_cast<double>(at + kWindow + kChirpSamples);
        windows.push_back({std::atan2(im, re), std::hypot(re, im), !chirpNear});
    }
    if (windows.size() < 2 * kHopsPerBlock) {
        return reading;
    }
    std::vector<double> amplitudes;
    for (const Window& w : windows) {
        amplitudes.push_back(w.amplitude);
    }
    const double strong = 0.5 * percentile(amplitudes, 0.5);
    // The phase a window's step adds beyond the tone's own advance, wrapped to (-pi, pi];
    // NAN across a chirp or a weak spot (a dip or a gap is counted elsewhere).
    std::vector<double> steps(windows.size(), NAN);
    for (size_t i = 1; i < windows.size(); ++i) {
        const Window& a = windows[i - 1];
        const Window& b = windows[i];
        if (!a.clear || !b.clear || a.amplitude < strong || b.amplitude < strong) {
            continue;
        }
        // Phases of 3.1 and -3.1 differ by -6.2, which wraps to 0.08: a small step across the
        // border, not a jump.
        steps[i] = std::remainder(b.phase - a.phase, 2.0 * M_PI);
    }
    // Steps in a row off the median are one jump: a cut disturbs both windows across it.
    bool inJump = false;
    for (size_t first = 0; first + kHopsPerBlock <= steps.size(); first += kHopsPerBlock) {
        std::vector<double> block;
        for (size_t i = first; i < first + kHopsPerBlock; ++i) {
            if (!std::isnan(steps[i])) {
                block.push_back(steps[i]);
            }
        }
        // With under half of its steps usable, a block's median says little, so neither its pitch
        // nor its jumps are judged.
        if (block.size() < kHopsPerBlock / 2) {
            continue;
        }
        // The median step is the block's pitch; a step far off it is a jump, not a pitch.
        const double typical = percentile(block, 0.5);
        for (size_t i = first; i < first + kHopsPerBlock; ++i) {
            const bool off =
                !std::isnan(steps[i]) && std::fabs(steps[i] - typical) > kPhaseJumpRadians;
            // inJump carries over from one block to the next, so a jump lying across their border
            // is counted once.
            reading.jumps += off && !inJump ? 1 : 0;
            inJump = off;
        }
        // At 48 kHz the tone advances 2.2 turns, or 13.8 radians, per hop, so a median step of
        // 0.138 is a pitch 1% high. Errors beyond about 22.7% exceed half a turn and wrap to a
        // wrong figure.
        const double pitchPercent = 100.0 * typical / (omega * kHop);
        ++reading.blocks;
        reading.worstPitchPercent = std::max(reading.worstPitchPercent, std::fabs(pitchPercent));
        reading.blocksOffPitch += std::fabs(pitchPercent) > kPitchTolerancePercent ? 1 : 0;
    }
    return reading;
}

double soundSeconds(const std::vector<float>& recording) {
    const auto [start, end] = soundSpan(recording);
    return static_cast<double>(end - start) / kRate;
}

// Takes the element at the rounded-down index: 0.5 of four values gives the third, and 1.0 is held
// to the last. An empty list gives NAN, which callers can tell from a real zero.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(
        values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
    return values[index];
}

std::optional<double> cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. A process that is gone leaves the text empty and gives
    // nullopt.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) {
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
    // The kernel counts in clock ticks: at 100 a second, 250 ticks are 2.5 s.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// scripts/test-services.sh puts the socket and the server's configuration in one scratch
// folder, two levels above the socket.
std::optional<pid_t> soundServerPid() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr) {
        return std::nullopt;
    }
    std::string folder = server;
    if (folder.rfind("unix:", 0) == 0) {
        folder = folder.substr(5);
    }
    // unix:/tmp/scratch/pulse/native, for example, becomes /tmp/scratch.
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
        // The arguments in cmdline are separated by zero bytes; spaces make them one searchable
        // line.
        std::replace(line.begin(), line.end(), '\0', ' ');
        // The added slash keeps /tmp/a from matching a server that runs from /tmp/ab. This finds
        // the server only if its command line names a path in the folder.
        if (line.rfind("pulseaudio", 0) == 0 && line.find(folder + "/") != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

void CpuMeter::add(const std::string& name, pid_t pid) {
    entries_.push_back({name, pid, cpuSeconds(pid)});
}

// Takes the baseline of all entries anew, so processes should be added before this; recordPlayback
// calls it just before playing.
void CpuMeter::start() {
    for (Entry& entry : entries_) {
        entry.before = cpuSeconds(entry.pid);
    }
    started_ = Clock::now();
}

// Percent of one core since start(): 2.5 s of CPU in 10 s is 25%, and a process with several busy
// threads can pass 100%. NAN means that a reading failed, for instance because the process ended.
std::vector<CpuMeter::Usage> CpuMeter::usage() const {
    const double wall = std::chrono::duration<double>(Clock::now() - started_).count();
    std::vector<Usage> result;
    for (const Entry& entry : entries_) {
        const std::optional<double> after = cpuSeconds(entry.pid);
        const bool known = entry.before && after && wall > 0.0;
        result.push_back({entry.name, known ? 100.0 * (*after - *entry.before) / wall : NAN});
    }
    return result;
}

std::string CpuMeter::report() const {
    std::string text;
    for (const Usage& use : usage()) {
        char part[96];
        if (std::isnan(use.percent)) {
            std::snprintf(part, sizeof part, "%s%s ?", text.empty() ? "" : "  ", use.name.c_str());
        } else {
            std::snprintf(part, sizeof part, "%s%s %.1f%%", text.empty() ? "" : "  ",
                          use.name.c_str(), use.percent);
        }
        text += part;
    }
    return text;
}

// Records both sources while the player runs. False means that a device did not open or the player
// outlasted its limit; the player's exit status is not looked at.
bool recordPlayback(const std::string& trainPath, double seconds, SourceRecorder& mic,
                    SourceRecorder& speaker, CpuMeter& cpu) {
    if (!mic.open("duet-mic") || !speaker.open("duet-speaker-tap")) {
        std::fprintf(stderr, "cannot record duet-mic and duet-speaker-tap: %s\n", SDL_GetError());
        mic.close();
        speaker.close();
        return false;
    }
    // Lets both recordings get under way before the first sound, so neither misses the start of
    // the train.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cpu.start();
    std::unique_ptr<test::ChildProcess> player = test::playIntoMicrophone(trainPath);
    const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds + 10.0));
    bool finished = false;
    while (Clock::now() < limit) {
        int status = 0;
        if (waitpid(player->pid(), &status, WNOHANG) == player->pid()) {
            finished = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    player->wait(std::chrono::milliseconds(100));
    // The last sound is still on its way to the speaker when the player exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    mic.close();
    speaker.close();
    return finished;
}

// Needs both recorders closed, so that samples and blocks come from the same finished recording.
// Without usable timelines it returns the result as it was created.
Measurement measure(const SourceRecorder& mic, const SourceRecorder& speaker) {
    Measurement result;
    const std::vector<float> micSamples = mic.samples();
    const std::vector<float> speakerSamples = speaker.samples();
    const Timeline micTime(mic.blocks());
    const Timeline speakerTime(speaker.blocks());
    if (!micTime.ok() || !speakerTime.ok()) {
        return result;
    }
    const std::vector<double> micChirps = findChirps(micSamples);
    const std::vector<double> speakerChirps = findChirps(speakerSamples);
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
        // A chirp counts as heard only if the next speaker chirp comes within one period;
        // otherwise that one belongs to a later chirp. A latency of a whole period or more
        // therefore cannot be told from a loss.
        if (heard == speakerTimes.end() || *heard - said >= period) {
            ++result.chirpsMissed;
            // Missed chirps stay in this list as NAN so the sequence over time is complete, while
            // latencyMs holds only real values for statistics.
            result.chirps.push_back({said, NAN});
            continue;
        }
        result.latencyMs.push_back((*heard - said) * 1e3);
        result.chirps.push_back({said, result.latencyMs.back()});
    }
    result.heardGaps = countGaps(speakerSamples);
    result.micGaps = countGaps(micSamples);
    result.dropouts = countDropouts(speakerSamples);
    result.dips = countDropouts(speakerSamples, kDipFraction);
    result.tone = readTone(speakerSamples, speakerChirps);
    result.heardSeconds = soundSeconds(speakerSamples);
    // The latency is a difference of times from both recordings, so the worse of the two spreads
    // is reported.
    result.spreadMs = std::max(micTime.spreadMs(), speakerTime.spreadMs());
    result.driftMs = speakerTime.driftMs();
    result.ok = !result.latencyMs.empty();
    return result;
}

}  // namespace duetline::bench
