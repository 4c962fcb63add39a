// A whole call over an impaired network: mouth-to-ear latency, gaps and the host's playout
// counts while the link between the two peers is delayed, jittery, lossy or cut off, and how
// long after the fault ends the latency is back where it was.
//
// The host and the joiner are two audio_call_tool processes, each in a network namespace of
// this benchmark's own, joined through bench/impaired_link.h (every fault hits both
// directions). Both use the one test sound server. A chirp train goes into the joiner's
// microphone and the host's speaker is recorded (bench/chirp_measure.h).
//
// Per case one call of the given length: the fault is on from 1/6 to 3/4 of the run (10 s to
// 45 s of 60 s); an outage (3, 4, 6 or 8 s) starts at 5/12 of the run (25 s of 60 s). Latency
// figures are for chirps said while the fault is on (for the outage: from its start to 10 s after
// its end). "before" is the same call's median over the 5 s before the fault (a call may still be
// settling then). "clean" is the clean case's median from the fault's start to the end of its
// run (each call's own "before" when the clean case did not run). "back" is how long after the
// fault ends the median of 5 chirps in a row (1.5 s; a missed chirp counts as far off) first
// comes within 10 ms of "clean", and from when on it stays there to the end of the run
// ("never" when it does not); "last" is the median of the run's last 10 s. The machine's load
// average is printed before and after: the call shares the CPUs with everything else.
// Gaps are runs of exact silence in what the host played; concealed and late are the host's
// 20 ms frames over the fault (over the rest of the run after the slash).
//
// A link check comes first: UDP round trips between the namespaces for every fault, beside
// the figure the fault should give.
//
// Run as root under the test sound server:
//   source scripts/test-services.sh; start_sound
//   impaired_link_bench [seconds per case, default 60] [cases, default all: comma-separated
//                       from clean,delay20,delay50,loss1,loss3,loss10,outage,outage4,
//                       outage6,outage8]

#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chirp_measure.h"
#include "impaired_link.h"
#include "session/sound_helpers.h"

namespace {

using duetline::bench::ImpairedLink;
using duetline::bench::Measurement;
using duetline::bench::NamespaceScope;
using duetline::bench::percentile;
using duetline::test::CallPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr double kRecoveryToleranceMs = 10.0;
constexpr double kAfterOutageSeconds = 10.0;  // of the outage's latency span
constexpr double kBeforeSeconds = 5.0;        // of the clean latency before the fault
constexpr size_t kRecoveryChirps = 5;         // 1.5 s
constexpr double kLastSeconds = 10.0;         // of the latency at the end of the run

struct Fault {
    std::string key;
    std::string label;
    int delayMs = 0;
    int jitterMs = 0;
    int lossPercent = 0;
    bool outage = false;
    double outageSeconds = 0.0;
};

std::vector<Fault> allFaults() {
    return {
        {"clean", "clean", 0, 0, 0, false},
        {"delay20", "20+-5 ms each way", 20, 5, 0, false},
        {"delay50", "50+-20 ms each way", 50, 20, 0, false},
        {"loss1", "1% loss each way", 0, 0, 1, false},
        {"loss3", "3% loss each way", 0, 0, 3, false},
        {"loss10", "10% loss each way", 0, 0, 10, false},
        {"outage", "3 s outage", 0, 0, 0, true, 3.0},
        {"outage4", "4 s outage", 0, 0, 0, true, 4.0},
        {"outage6", "6 s outage", 0, 0, 0, true, 6.0},
        {"outage8", "8 s outage", 0, 0, 0, true, 8.0},
    };
}

bool apply(ImpairedLink& link, const Fault& fault) {
    if (fault.outage) {
        return link.setOutage(true);
    }
    return link.setDelay(fault.delayMs, fault.jitterMs) && link.setLoss(fault.lossPercent);
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    file >> one >> five;
    return one + " (1 min), " + five + " (5 min)";
}

double secondsNow() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// ---- link check ---------------------------------------------------------------------------

struct Check {
    Fault fault;
    int count;
    milliseconds spacing;
};

std::string msText(double ms) {
    if (std::isnan(ms)) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

void checkLink(ImpairedLink& link) {
    std::printf("link check: UDP round trips from the host side to an echo on the joiner side\n");
    std::printf("  %-26s %7s %9s %9s %9s %9s %11s %14s\n", "fault", "probes", "RTT min", "median",
                "p95", "max", "lost", "expected");
    double cleanMedian = 0.0;
    std::vector<Check> checks{
        {{"", "clean"}, 300, milliseconds(20)},
        {{"", "20 ms each way, no jitter", 20, 0}, 300, milliseconds(20)},
    };
    for (const Fault& fault : allFaults()) {
        if (fault.key == "clean") {
            continue;
        }
        const bool loss = fault.lossPercent > 0 || fault.outage;
        checks.push_back({fault,
                          fault.outage ? 200
                          : loss       ? 600
                                       : 300,
                          milliseconds(loss ? 10 : 20)});
    }
    for (const Check& check : checks) {
        if (!link.clear() || !apply(link, check.fault)) {
            std::printf("  %-26s cannot apply\n", check.fault.label.c_str());
            continue;
        }
        std::this_thread::sleep_for(milliseconds(200));
        const duetline::bench::ProbeResult r =
            link.probe(check.count, check.spacing, milliseconds(1000));
        const double med = percentile(r.rttMs, 0.5);
        if (check.fault.label == "clean") {
            cleanMedian = med;
        }
        char expected[64];
        if (check.fault.outage) {
            std::snprintf(expected, sizeof expected, "all lost");
        } else if (check.fault.lossPercent > 0) {
            const double p = check.fault.lossPercent / 100.0;
            std::snprintf(expected, sizeof expected, "%.1f%% lost",
                          100.0 * (1.0 - (1 - p) * (1 - p)));
        } else if (check.fault.delayMs > 0) {
            std::snprintf(expected, sizeof expected, "%.0f..%.0f ms",
                          cleanMedian + 2.0 * (check.fault.delayMs - check.fault.jitterMs),
                          cleanMedian + 2.0 * (check.fault.delayMs + check.fault.jitterMs));
        } else {
            std::snprintf(expected, sizeof expected, "-");
        }
        const int lost = r.sent - static_cast<int>(r.rttMs.size());
        std::printf("  %-26s %7d %9s %9s %9s %9s %4d (%4.1f%%) %14s\n", check.fault.label.c_str(),
                    r.sent, msText(percentile(r.rttMs, 0.0)).c_str(), msText(med).c_str(),
                    msText(percentile(r.rttMs, 0.95)).c_str(),
                    msText(percentile(r.rttMs, 1.0)).c_str(), lost,
                    r.sent > 0 ? 100.0 * lost / r.sent : 0.0, expected);
        std::fflush(stdout);
    }
    link.clear();
}

// ---- one call -----------------------------------------------------------------------------

struct PlayoutCounts {
    double concealed = 0;
    double late = 0;
    double cut = 0;
    double underruns = 0;
    double target = 0;
    double delay = 0;
};

// The number after `name ` in a "stats ..." line; 0 when absent.
double field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + " ");
    return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + name.size() + 2);
}

std::optional<PlayoutCounts> hostStats(CallPeer& host) {
    if (!host.send("stats")) {
        return std::nullopt;
    }
    const std::optional<std::string> line = host.waitFor("stats ", seconds(2));
    if (!line) {
        return std::nullopt;
    }
    return PlayoutCounts{field(*line, "concealed"), field(*line, "late"),   field(*line, "cut"),
                         field(*line, "underruns"), field(*line, "target"), field(*line, "delay")};
}

// The states a peer went through from its first "Connected" on, e.g. "Connected" or
// "Connected>Disconnected>Failed"; errors in brackets.
std::string statesAfterConnect(const std::string& seen) {
    std::string states;
    std::istringstream lines(seen);
    std::string line;
    bool connected = false;
    while (std::getline(lines, line)) {
        if (line.rfind("state ", 0) == 0) {
            const std::string state = line.substr(6);
            connected = connected || state == "Connected";
            if (connected) {
                states += (states.empty() ? "" : ">") + state;
            }
        } else if (connected && line.rfind("error ", 0) == 0) {
            states += "[" + line.substr(6) + "]";
        }
    }
    return states.empty() ? "never Connected" : states;
}

struct Gap {
    double atSeconds;  // steady clock, on the speaker
    double ms;
};

// Runs of at least kGapSamples exact zeros between the first and last sound, on the clock.
std::vector<Gap> gapsOnClock(const duetline::bench::SourceRecorder& speaker) {
    const std::vector<float> samples = speaker.samples();
    const duetline::bench::Timeline timeline(speaker.blocks());
    std::vector<Gap> gaps;
    size_t start = 0;
    while (start < samples.size() && std::fabs(samples[start]) < 1e-3f) {
        ++start;
    }
    size_t end = samples.size();
    while (end > start && std::fabs(samples[end - 1]) < 1e-3f) {
        --end;
    }
    size_t run = 0;
    for (size_t i = start; i <= end; ++i) {
        if (i < end && samples[i] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= duetline::bench::kGapSamples && timeline.ok()) {
            gaps.push_back({timeline.timeOf(static_cast<double>(i - run)),
                            static_cast<double>(run) / duetline::bench::kRate * 1e3});
        }
        run = 0;
    }
    return gaps;
}

struct CaseResult {
    Fault fault;
    bool ran = false;
    std::string hostStates;
    std::string joinerStates;
    Measurement m;
    std::vector<Gap> gaps;
    double faultOn = 0.0;   // steady-clock seconds
    double faultOff = 0.0;  // steady-clock seconds
    double spanEnd = 0.0;   // end of the latency span
    double runStart = 0.0;
    double runEnd = 0.0;
    PlayoutCounts atOn;
    PlayoutCounts atOff;
    PlayoutCounts atEnd;
    std::string changes;  // "who state at s" for every state or error line during the run
};

// Reads the state and error lines both peers printed by now, noting when.
void noteChanges(CallPeer& host, CallPeer& joiner, CaseResult& result) {
    for (const auto& [who, peer] : {std::pair{"host", &host}, std::pair{"joiner", &joiner}}) {
        while (const std::optional<std::string> line =
                   peer->waitFor("state ", milliseconds(1), "error ")) {
            char text[96];
            std::snprintf(text, sizeof text, "%s%s '%s' at %.1f s",
                          result.changes.empty() ? "" : ", ", who, line->c_str(),
                          secondsNow() - result.runStart);
            result.changes += text;
        }
    }
}

// Sleeps for `secondsLong`, noting state changes every 50 ms meanwhile.
void watchFor(double secondsLong, CallPeer& host, CallPeer& joiner, CaseResult& result) {
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(secondsLong));
    while (Clock::now() < until) {
        noteChanges(host, joiner, result);
        std::this_thread::sleep_for(
            std::min<Clock::duration>(milliseconds(50), until - Clock::now()));
    }
}

CaseResult runCase(ImpairedLink& link, const Fault& fault, double runSeconds, int port,
                   const std::string& train, const std::vector<std::string>& environment) {
    CaseResult result;
    result.fault = fault;
    link.clear();
    const std::string portText = std::to_string(port);
    std::unique_ptr<CallPeer> host;
    std::unique_ptr<CallPeer> joiner;
    {
        NamespaceScope scope(link.hostNamespace());
        if (scope.ok()) {
            host =
                std::make_unique<CallPeer>(std::vector<std::string>{"host", portText}, environment);
        }
    }
    {
        NamespaceScope scope(link.joinerNamespace());
        if (scope.ok()) {
            joiner = std::make_unique<CallPeer>(
                std::vector<std::string>{"join",
                                         std::string(ImpairedLink::kHostAddress) + ":" + portText},
                environment);
        }
    }
    if (!host || !joiner || !duetline::test::connectCall(*host, *joiner)) {
        std::fprintf(stderr, "%s: the call did not connect:\nhost:\n%sjoiner:\n%s",
                     fault.label.c_str(), host ? host->seen().c_str() : "",
                     joiner ? joiner->seen().c_str() : "");
        return result;
    }
    std::this_thread::sleep_for(seconds(1));

    const size_t frames = static_cast<size_t>((runSeconds + 12.0) * duetline::bench::kRate);
    duetline::bench::SourceRecorder mic(frames);
    duetline::bench::SourceRecorder speaker(frames);
    duetline::bench::CpuMeter cpu;
    cpu.add("host", host->pid());
    cpu.add("joiner", joiner->pid());
    // The recorders open and the player starts about 0.3 s after this.
    result.runStart = secondsNow() + 0.3;
    const double onAt = fault.outage ? runSeconds * 5.0 / 12.0 : runSeconds / 6.0;
    const double offAt = fault.outage ? onAt + fault.outageSeconds : runSeconds * 3.0 / 4.0;
    bool played = false;
    std::thread player([&] { played = recordPlayback(train, runSeconds, mic, speaker, cpu); });

    watchFor(0.3 + onAt, *host, *joiner, result);
    result.atOn = hostStats(*host).value_or(PlayoutCounts{});
    if (fault.key != "clean" && !apply(link, fault)) {
        std::fprintf(stderr, "%s: cannot apply the fault\n", fault.label.c_str());
    }
    result.faultOn = secondsNow();
    watchFor(offAt - onAt, *host, *joiner, result);
    link.clear();
    result.faultOff = secondsNow();
    result.atOff = hostStats(*host).value_or(PlayoutCounts{});
    watchFor(runSeconds - offAt, *host, *joiner, result);
    player.join();
    noteChanges(*host, *joiner, result);
    result.runEnd = secondsNow();
    result.atEnd = hostStats(*host).value_or(PlayoutCounts{});
    result.spanEnd = fault.outage ? result.faultOff + kAfterOutageSeconds : result.faultOff;

    joiner->levels();  // reads what the joiner printed meanwhile into seen()
    result.hostStates = statesAfterConnect(host->seen());
    result.joinerStates = statesAfterConnect(joiner->seen());
    joiner->send("end");
    host->send("end");
    joiner->quit();
    host->quit();
    if (!played) {
        std::fprintf(stderr, "%s: the recording did not complete\n", fault.label.c_str());
    }
    result.m = duetline::bench::measure(mic, speaker);
    result.gaps = gapsOnClock(speaker);
    result.ran = result.m.ok;
    return result;
}

// ---- figures ------------------------------------------------------------------------------

std::vector<double> latenciesBetween(const Measurement& m, double from, double to) {
    std::vector<double> values;
    for (const duetline::bench::ChirpResult& chirp : m.chirps) {
        if (chirp.saidSeconds >= from && chirp.saidSeconds < to && !std::isnan(chirp.latencyMs)) {
            values.push_back(chirp.latencyMs);
        }
    }
    return values;
}

int missedBetween(const Measurement& m, double from, double to) {
    int missed = 0;
    for (const duetline::bench::ChirpResult& chirp : m.chirps) {
        missed +=
            chirp.saidSeconds >= from && chirp.saidSeconds < to && std::isnan(chirp.latencyMs);
    }
    return missed;
}

// The call's own latency on the clean link: the median of the last seconds before the fault,
// when the start-up has settled.
double beforeMs(const CaseResult& r) {
    return percentile(latenciesBetween(r.m, r.faultOn - kBeforeSeconds, r.faultOn), 0.5);
}

// The median over the last seconds of the chirp train.
double lastMs(const CaseResult& r) {
    if (r.m.chirps.empty()) {
        return NAN;
    }
    const double end = r.m.chirps.back().saidSeconds + 0.01;
    return percentile(latenciesBetween(r.m, end - kLastSeconds, end), 0.5);
}

struct Recovery {
    double first = NAN;  // seconds after the fault's end; NAN: never
    double stays = NAN;
};

// From the fault's end on, windows of kRecoveryChirps chirps in a row (a missed chirp counts
// as far off): when the first window's median came within the tolerance of `cleanMs`, and
// from when on every window's did, to the end of the run.
Recovery recovery(const CaseResult& r, double cleanMs) {
    std::vector<const duetline::bench::ChirpResult*> after;
    for (const duetline::bench::ChirpResult& chirp : r.m.chirps) {
        if (chirp.saidSeconds >= r.faultOff) {
            after.push_back(&chirp);
        }
    }
    Recovery result;
    for (size_t i = 0; i + kRecoveryChirps <= after.size(); ++i) {
        std::vector<double> window;
        for (size_t k = i; k < i + kRecoveryChirps; ++k) {
            window.push_back(std::isnan(after[k]->latencyMs) ? 1e9 : after[k]->latencyMs);
        }
        const bool within = std::fabs(percentile(window, 0.5) - cleanMs) <= kRecoveryToleranceMs;
        const double at = std::max(0.0, after[i]->saidSeconds - r.faultOff);
        if (within && std::isnan(result.first)) {
            result.first = at;
        }
        if (!within) {
            result.stays = NAN;
        } else if (std::isnan(result.stays)) {
            result.stays = at;
        }
    }
    return result;
}

int gapsBetween(const CaseResult& r, double from, double to) {
    return static_cast<int>(std::count_if(r.gaps.begin(), r.gaps.end(), [&](const Gap& g) {
        return g.atSeconds >= from && g.atSeconds < to;
    }));
}

void printDetail(const CaseResult& r) {
    if (!r.ran) {
        std::printf("%-20s no measurement\n", r.fault.label.c_str());
        return;
    }
    const double spanMinutes = (r.spanEnd - r.faultOn) / 60.0;
    double gapMs = 0.0;
    for (const Gap& g : r.gaps) {
        gapMs += g.ms;
    }
    std::printf(
        "%-20s fault %.1f..%.1f s; chirps %d, missed %d (%d in span); gaps %zu (%.0f ms), "
        "%d in span (%.1f min); cut %.0f underruns %.0f; target %.1f delay %.1f ms at end; "
        "speaker drift %.1f ms; host %s/joiner %s\n",
        r.fault.label.c_str(), r.faultOn - r.runStart, r.faultOff - r.runStart, r.m.chirpsPlayed,
        r.m.chirpsMissed, missedBetween(r.m, r.faultOn, r.spanEnd), r.gaps.size(), gapMs,
        gapsBetween(r, r.faultOn, r.spanEnd), spanMinutes, r.atEnd.cut, r.atEnd.underruns,
        r.atEnd.target, r.atEnd.delay, r.m.driftMs, r.hostStates.c_str(), r.joinerStates.c_str());
    if (!r.changes.empty()) {
        std::printf("%-20s during the run: %s\n", "", r.changes.c_str());
    }
    if (std::getenv("DUETLINE_BENCH_VERBOSE") != nullptr) {
        for (const duetline::bench::ChirpResult& chirp : r.m.chirps) {
            std::fprintf(stderr, "%.2f:%.1f ", chirp.saidSeconds - r.runStart, chirp.latencyMs);
        }
        std::fprintf(stderr, "\n");
    }
    std::fflush(stdout);
}

std::string secondsText(double value) {
    if (std::isnan(value)) {
        return "never";
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The clean case's latency once its call has settled; empty when it did not run.
std::optional<double> cleanMs(const std::vector<CaseResult>& results) {
    for (const CaseResult& r : results) {
        if (r.ran && r.fault.key == "clean") {
            return percentile(latenciesBetween(r.m, r.faultOn, r.runEnd), 0.5);
        }
    }
    return std::nullopt;
}

void printTable(const std::vector<CaseResult>& results) {
    const std::optional<double> clean = cleanMs(results);
    std::printf("\n%-20s %-10s %13s %13s %11s %15s %8s %8s %11s\n", "case", "state", "gaps/min",
                "concealed", "late", "mouth-to-ear", "before", "last", "back after");
    std::printf("%-20s %-10s %13s %13s %11s %15s %8s %8s %11s\n", "", "", "span / all",
                "span/after", "span/after", "med / p95 ms", "ms", "10 s ms", "first/stays");
    for (const CaseResult& r : results) {
        if (!r.ran) {
            std::printf("%-20s no measurement\n", r.fault.label.c_str());
            continue;
        }
        const bool steady = r.hostStates == "Connected" && r.joinerStates == "Connected";
        const double spanMinutes = (r.spanEnd - r.faultOn) / 60.0;
        const double allMinutes = (r.runEnd - r.runStart) / 60.0;
        const std::vector<double> span = latenciesBetween(r.m, r.faultOn, r.spanEnd);
        const Recovery back = recovery(r, clean.value_or(beforeMs(r)));
        const std::string backText = secondsText(back.first) + "/" + secondsText(back.stays);
        std::printf(
            "%-20s %-10s %6.1f/%6.1f %6.0f/%6.0f %5.0f/%5.0f %7.1f/%7.1f %8.1f %8.1f %11s\n",
            r.fault.label.c_str(), steady ? "Connected" : "CHANGED",
            gapsBetween(r, r.faultOn, r.spanEnd) / spanMinutes,
            static_cast<double>(r.gaps.size()) / allMinutes, r.atOff.concealed - r.atOn.concealed,
            r.atEnd.concealed - r.atOff.concealed, r.atOff.late - r.atOn.late,
            r.atEnd.late - r.atOff.late, percentile(span, 0.5), percentile(span, 0.95), beforeMs(r),
            lastMs(r), backText.c_str());
    }
    if (clean) {
        std::printf("clean (the reference of \"back\"): %.1f ms, within %.0f ms\n", *clean,
                    kRecoveryToleranceMs);
    } else {
        std::printf("back: within %.0f ms of each call's own \"before\"\n", kRecoveryToleranceMs);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "needs the test sound server (scripts/test-services.sh)\n");
        return 2;
    }
    const double runSeconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    if (runSeconds < 20.0) {
        std::fprintf(stderr, "a case needs at least 20 s\n");
        return 2;
    }
    std::vector<Fault> faults;
    if (argc > 2) {
        std::stringstream list(argv[2]);
        std::string key;
        while (std::getline(list, key, ',')) {
            bool known = false;
            for (const Fault& fault : allFaults()) {
                if (fault.key == key) {
                    faults.push_back(fault);
                    known = true;
                }
            }
            if (!known) {
                std::fprintf(stderr, "unknown case %s\n", key.c_str());
                return 2;
            }
        }
    } else {
        faults = allFaults();
    }
    // Before any thread: the link's guard process is forked here.
    std::string whyNot;
    std::unique_ptr<ImpairedLink> link = ImpairedLink::create(whyNot);
    if (!link) {
        std::fprintf(stderr, "no impaired link: %s (needs root, vde2 and nftables)\n",
                     whyNot.c_str());
        return 2;
    }
    checkLink(*link);

    // The call's processes get the sound-server setting this one was given; its own recorders
    // and the player keep the server's defaults.
    std::vector<std::string> environment;
    if (const char* latency = std::getenv("PULSE_LATENCY_MSEC")) {
        environment.push_back(std::string("PULSE_LATENCY_MSEC=") + latency);
    }
    ::unsetenv("PULSE_LATENCY_MSEC");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "SDL audio: %s\n", SDL_GetError());
        return 1;
    }
    duetline::test::ScratchDir scratch;
    const std::string train = scratch.file("train.raw");
    if (!scratch.ok() ||
        !duetline::test::writeStereo(train, duetline::bench::chirpTrain(runSeconds))) {
        std::fprintf(stderr, "cannot write the chirp train\n");
        return 1;
    }
    std::printf("\nload average %s\n", loadAverage().c_str());
    std::printf("calls: %.0f s per case, host %s in one namespace, joiner in another, %s\n",
                runSeconds, ImpairedLink::kHostAddress,
                environment.empty() ? "PULSE_LATENCY_MSEC unset" : environment[0].c_str());
    std::fflush(stdout);
    std::vector<CaseResult> results;
    int port = 18300;
    for (const Fault& fault : faults) {
        results.push_back(runCase(*link, fault, runSeconds, port++, train, environment));
        printDetail(results.back());
    }
    printTable(results);
    std::printf("load average %s\n", loadAverage().c_str());
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
}
