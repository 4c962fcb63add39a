// What the window costs and how it answers: the real program under the current X display, its
// CPU share over 10 s idle, hosting (waiting in "Signaling...") and in a real call with a
// joiner process sending a tone of changing loudness; how often its frame loop wakes and
// draws; the longest gaps between frames while calls are set up, fail and end; the time from an
// xdotool click or key to the frame that shows its effect; and how it ends when the window is
// closed. Frame times come from the program's own log (DUETLINE_FRAME_LOG), checked against
// the X flushes perf counts. Run it under a virtual display and sound server
// (scripts/test-services.sh: start_display, start_sound; without sound the call is skipped).

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_tools.h"
#include "app/ui_setup.h"
#include "bench_support.h"
#include "call/call_controller.h"
#include "imgui.h"
#include "support/loopback_port.h"
#include "ui/call_panels.h"
#include "ui/headless_ui.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using duetline::bench::Clock;

constexpr auto kMeasureTime = 10s;

// utime + stime from a /proc/.../stat file, in seconds; nullopt when unreadable.
std::optional<double> cpuSecondsFromStat(const std::string& statFile) {
    std::ifstream stat(statFile);
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const auto afterName = line.rfind(')');
    if (afterName == std::string::npos || afterName + 2 >= line.size()) {
        return std::nullopt;
    }
    // After the name come the state (field 3) and then fields 4 onwards; utime and stime are
    // fields 14 and 15.
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (std::sscanf(line.c_str() + afterName + 2,
                    "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &utime, &stime) != 2) {
        return std::nullopt;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The X server's process for DISPLAY ":N", from the lock file it keeps; nullopt if unknown.
std::optional<pid_t> displayServerPid(const std::string& display) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::string number = display.substr(colon + 1, display.find('.', colon) - colon - 1);
    std::ifstream lock("/tmp/.X" + number + "-lock");
    long pid = 0;
    if (!(lock >> pid) || pid <= 0) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// The program's copy beside a config.json that names no STUN server and a free signaling
// port, so nothing it does can leave the machine, plus working and home folders; all removed
// afterwards.
class ProgramCopy {
public:
    explicit ProgramCopy(int port) {
        root_ = fs::temp_directory_path() / ("duetline-idle-bench-" + std::to_string(getpid()));
        fs::remove_all(root_);
        for (const char* folder : {"bin", "work", "home", "cache", "config"}) {
            fs::create_directories(root_ / folder);
        }
        fs::copy_file(fs::path(DUETLINE_BINARY_DIR) / "duetline", program());
        std::ofstream(root_ / "bin" / "config.json")
            << R"({"signaling_port": )" << port << R"(, "stun": [""]})";
    }
    ~ProgramCopy() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    fs::path program() const { return root_ / "bin" / "duetline"; }
    fs::path folder(const char* name) const { return root_ / name; }
    fs::path frameLog() const { return root_ / "frames.log"; }

private:
    fs::path root_;
};

// CPU seconds of each thread of `pid` so far, by "tid name".
std::map<std::string, double> threadCpuSeconds(pid_t pid) {
    std::map<std::string, double> threads;
    std::error_code error;
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream commFile(task.path() / "comm");
        std::string name;
        std::getline(commFile, name);
        if (const auto seconds = cpuSecondsFromStat((task.path() / "stat").string())) {
            threads[task.path().filename().string() + " " + name] = *seconds;
        }
    }
    return threads;
}

// Counts, with the kernel's syscall tracepoints (perf, which does not stop the thread), how
// often the frame-loop thread calls clock_nanosleep, the frame pacer's sleep, and writev, the
// X connection's flush. An idle frame flushes three times (ShmPutImage of the finished frame,
// then two small requests of Mesa's software renderer, as strace shows), so writev / 3 is the
// frame rate. Started before the measurement and read after it.
class SyscallCounter {
public:
    SyscallCounter(pid_t thread, std::chrono::seconds span) {
        const std::string command =
            "perf stat -x, -e syscalls:sys_enter_clock_nanosleep,syscalls:sys_enter_writev -t " +
            std::to_string(thread) + " -- sleep " + std::to_string(span.count()) + " 2>&1";
        pipe_ = popen(command.c_str(), "r");
    }
    ~SyscallCounter() {
        if (pipe_ != nullptr) {
            pclose(pipe_);
        }
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    struct Counts {
        long sleeps = -1;
        long flushes = -1;
    };

    // Waits for perf to finish; -1 for what it could not count.
    Counts finish() {
        Counts counts;
        if (pipe_ == nullptr) {
            return counts;
        }
        char line[512];
        while (std::fgets(line, sizeof line, pipe_) != nullptr) {
            const std::string text = line;
            const long value = std::isdigit(static_cast<unsigned char>(text[0]))
                                   ? std::strtol(text.c_str(), nullptr, 10)
                                   : -1;
            if (text.find("sys_enter_clock_nanosleep") != std::string::npos) {
                counts.sleeps = value;
            } else if (text.find("sys_enter_writev") != std::string::npos) {
                counts.flushes = value;
            }
        }
        pclose(pipe_);
        pipe_ = nullptr;
        return counts;
    }

private:
    FILE* pipe_ = nullptr;
};

// One line of the program's frame log, times in steady-clock milliseconds.
struct Frame {
    double start = 0.0;
    double end = 0.0;    // the frame's work done (presented, when drawn)
    double shown = 0.0;  // 0: not drawn (unchanged, or replaced at once by the other panel)
    int events = 0;
    bool inCall = false;
    int state = 0;
};

double steadyMs(Clock::time_point at) {
    return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

std::vector<Frame> readFrames(const fs::path& log) {
    std::vector<Frame> frames;
    std::ifstream in(log);
    long long start = 0;
    long long end = 0;
    int drawn = 0;
    int events = 0;
    int inCall = 0;
    int state = 0;
    while (in >> start >> end >> drawn >> events >> inCall >> state) {
        const double endMs = static_cast<double>(end) / 1e6;
        frames.push_back({static_cast<double>(start) / 1e6, endMs, drawn != 0 ? endMs : 0.0, events,
                          inCall != 0, state});
    }
    return frames;
}

struct FrameRates {
    double loop = 0.0;   // frames of the loop per second
    double drawn = 0.0;  // of which drawn and presented
};

FrameRates ratesBetween(const std::vector<Frame>& frames, double from, double to) {
    FrameRates rates;
    for (const Frame& frame : frames) {
        if (frame.start >= from && frame.start < to) {
            rates.loop += 1.0;
            rates.drawn += frame.shown > 0.0 ? 1.0 : 0.0;
        }
    }
    const double seconds = (to - from) / 1000.0;
    rates.loop /= seconds;
    rates.drawn /= seconds;
    return rates;
}

// The longest gaps, in ms, between two frames of the loop and between two drawn frames, over
// [from, to], counting the stretch from `from` to the first frame as well; and the longest
// loop gap spent in a frame that ran startCall or endCall (the next frame has the other panel),
// which is the call's own time, not the loop's.
struct Gaps {
    double loop = 0.0;
    double drawn = 0.0;
    double clickFrame = 0.0;
    double loopAfter = 0.0;  // when the longest loop gap began, ms after `from`
    double loopWork = 0.0;   // of it, the earlier frame's own work
    int loopState = 0;       // and the call state then
};

Gaps gapsBetween(const std::vector<Frame>& frames, double from, double to) {
    Gaps gaps;
    const Frame* last = nullptr;
    std::optional<double> lastShown;
    for (const Frame& frame : frames) {
        if (frame.start > to) {
            break;
        }
        if (frame.start >= from && last != nullptr) {
            // A wait that began before `from` counts from `from` on: the loop rightly slept
            // until the click came.
            const double gap = frame.start - std::max(last->start, from);
            if (gap > gaps.loop) {
                gaps.loop = gap;
                gaps.loopAfter = last->start - from;
                gaps.loopWork = last->end - last->start;
                gaps.loopState = last->state;
            }
            if (frame.inCall != last->inCall) {
                gaps.clickFrame = std::max(gaps.clickFrame, gap);
            }
        }
        last = &frame;
        if (frame.shown > 0.0) {
            if (frame.shown >= from && lastShown) {
                gaps.drawn = std::max(gaps.drawn, frame.shown - *lastShown);
            }
            lastShown = frame.shown;
        }
    }
    // A loop that stopped inside the span shows as a gap up to its end.
    if (last != nullptr) {
        gaps.loop = std::max(gaps.loop, to - std::max(last->start, from));
    }
    return gaps;
}

// Waits up to `limit` for the first frame starting at or after `from` that `match` accepts.
std::optional<Frame> awaitFrame(const fs::path& log, double from,
                                const std::function<bool(const Frame&)>& match,
                                std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        for (const Frame& frame : readFrames(log)) {
            if (frame.start >= from && match(frame)) {
                return frame;
            }
        }
        if (Clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Where the panels put what the benchmark clicks, worked out without a window from the same
// font and style as the program's.
struct PanelLayout {
    ImVec2 hostCall;
    ImVec2 join;
    ImVec2 address;
    ImVec2 hostEndCall;
    ImVec2 joinerEndCall;
    ImVec2 joinerEndCallAfterFailure;  // below the error line of a failed set-up
};

// `port`: the configured signaling port, which the prefilled address names.
PanelLayout panelLayout(int port) {
    duetline::test::HeadlessUi ui([] {
        duetline::loadUiFont(ImGui::GetIO(), duetline::kUiFontPath);
        duetline::applyUiStyle(ImGui::GetStyle());
    });
    duetline::CallController controller;
    PanelLayout layout;
    const auto idle = [&] { duetline::drawIdlePanel(controller); };
    layout.hostCall = ui.locate("Host call", idle).value();
    layout.join = ui.locate("Join", idle).value();
    layout.address = ui.locate("##address", idle).value();
    controller.inCall = true;
    controller.role = duetline::CallRole::Host;
    controller.peerLabel = "0.0.0.0";
    const auto inCall = [&] { duetline::drawInCallPanel(controller); };
    layout.hostEndCall = ui.locate("End call", inCall).value();
    controller.role = duetline::CallRole::Joiner;
    layout.joinerEndCall = ui.locate("End call", inCall).value();
    // As a refused join shows it: the state and the whole text, which may wrap.
    controller.status.state = duetline::CallState::CallLost;
    controller.status.errorText.store("signaling connect failed: no host listening at 127.0.0.1:" +
                                      std::to_string(port));
    layout.joinerEndCallAfterFailure = ui.locate("End call", inCall).value();
    return layout;
}

// A helper process started with arguments, optionally with a pipe to its stdin; its output
// is discarded. Stopped (stdin closed, then SIGTERM, then SIGKILL) when destroyed.
class Helper {
public:
    Helper(const std::vector<std::string>& argv, bool withInput) {
        int input[2] = {-1, -1};
        if (withInput && pipe(input) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            if (withInput) {
                dup2(input[0], STDIN_FILENO);
                close(input[0]);
                close(input[1]);
            }
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            std::vector<char*> args;
            for (const std::string& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (withInput) {
            close(input[0]);
            input_ = input[1];
        }
    }
    ~Helper() {
        if (input_ >= 0) {
            close(input_);
        }
        if (pid_ <= 0) {
            return;
        }
        for (int signal : {0, SIGTERM, SIGKILL}) {
            if (signal != 0) {
                kill(pid_, signal);
            }
            for (int wait = 0; wait < 150; ++wait) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
        }
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    pid_t pid() const { return pid_; }
    bool say(const std::string& line) {
        const std::string text = line + "\n";
        return input_ >= 0 &&
               write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

// A 48 kHz mono 16-bit WAV file of a 440 Hz tone whose loudness swings three times a second
// between 5 % and 60 % of full scale, so a level meter that follows it never rests.
void writeSwingingTone(const fs::path& path, int seconds) {
    constexpr int kRate = 48000;
    const uint32_t samples = static_cast<uint32_t>(kRate * seconds);
    std::ofstream out(path, std::ios::binary);
    const auto word = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.put(static_cast<char>((value >> (8 * i)) & 0xff));
        }
    };
    out.write("RIFF", 4);
    word(36 + samples * 2, 4);
    out.write("WAVEfmt ", 8);
    word(16, 4);
    word(1, 2);
    word(1, 2);
    word(kRate, 4);
    word(kRate * 2, 4);
    word(2, 2);
    word(16, 2);
    out.write("data", 4);
    word(samples * 2, 4);
    for (uint32_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double loudness = 0.325 + 0.275 * std::sin(2.0 * M_PI * 3.0 * t);
        const double value = loudness * std::sin(2.0 * M_PI * 440.0 * t);
        word(static_cast<uint32_t>(static_cast<int16_t>(std::lround(value * 32767.0))), 2);
    }
}

// The program's CPU over a span, split into its window (the frame-loop thread and the software
// renderer's threads) and everything else (the call), with its frame rates meanwhile.
struct Usage {
    double process = 0.0;  // % of one core
    double window = 0.0;
    double rest = 0.0;
    double seconds = 0.0;
    FrameRates rates;
    Gaps gaps;
    double flushes = -1.0;         // X flushes of the frame-loop thread per second; -1: not counted
    std::vector<double> loopGaps;  // ms between consecutive loop frames
    std::vector<double> drawTimes;  // ms from a drawn frame's start to its presentation
    std::vector<double> workTimes;  // ms of every frame's work, drawn or not
};

Usage measureUsage(const duetline::test::ChildProcess& program, const fs::path& log,
                   std::chrono::seconds span) {
    const std::string mainThread = std::to_string(program.pid()) + " ";
    const auto windowThread = [&](const std::string& thread) {
        return thread.rfind(mainThread, 0) == 0 || thread.find(" llvmpipe-") != std::string::npos;
    };
    const std::map<std::string, double> before = threadCpuSeconds(program.pid());
    const double cpuBefore = program.cpuSeconds();
    SyscallCounter counter(program.pid(), span);
    const auto from = Clock::now();
    std::this_thread::sleep_for(span);
    const double cpuAfter = program.cpuSeconds();
    const auto to = Clock::now();
    const std::map<std::string, double> after = threadCpuSeconds(program.pid());
    const SyscallCounter::Counts counts = counter.finish();
    Usage usage;
    usage.seconds = std::chrono::duration<double>(to - from).count();
    usage.process = 100.0 * (cpuAfter - cpuBefore) / usage.seconds;
    double window = 0.0;
    for (const auto& [thread, seconds] : after) {
        const auto earlier = before.find(thread);
        if (windowThread(thread)) {
            window += seconds - (earlier == before.end() ? 0.0 : earlier->second);
        }
    }
    usage.window = 100.0 * window / usage.seconds;
    usage.rest = usage.process - usage.window;
    const std::vector<Frame> frames = readFrames(log);
    usage.rates = ratesBetween(frames, steadyMs(from), steadyMs(to));
    usage.gaps = gapsBetween(frames, steadyMs(from), steadyMs(to));
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i].start < steadyMs(from) || frames[i].start > steadyMs(to)) {
            continue;
        }
        usage.loopGaps.push_back(frames[i].start - frames[i - 1].start);
        usage.workTimes.push_back(frames[i].end - frames[i].start);
        if (frames[i].shown > 0.0) {
            usage.drawTimes.push_back(frames[i].shown - frames[i].start);
        }
    }
    usage.flushes =
        counts.flushes >= 0 ? static_cast<double>(counts.flushes) / usage.seconds : -1.0;
    return usage;
}

// The known answer for the frame log: with Mesa's software renderer under Xvfb, strace shows
// three X flushes for a drawn frame (the finished image and two small requests) and one for a
// wake that draws nothing (the event wait's own flush). perf counts the real ones.
void printFrameCheck(const FrameRates& rates, double flushes) {
    const double predicted = 3.0 * rates.drawn + (rates.loop - rates.drawn);
    if (flushes < 0.0) {
        std::printf("  frame log check: perf could not count X flushes\n");
        return;
    }
    std::printf(
        "  frame log check: %.1f loop frames/s and %.1f drawn/s predict %.1f X flushes/s; perf "
        "counted %.1f\n",
        rates.loop, rates.drawn, predicted, flushes);
}

void printUsage(const char* what, const Usage& usage) {
    std::printf(
        "CPU %-34s %5.1f%% of one core (window %.1f%%, call %.1f%%) over %.1f s; %.1f loop "
        "frames/s, %.1f drawn/s; longest gap %.0f ms between loop frames, %.0f ms between "
        "drawn ones\n",
        what, usage.process, usage.window, usage.rest, usage.seconds, usage.rates.loop,
        usage.rates.drawn, usage.gaps.loop, usage.gaps.drawn);
    using duetline::bench::maximum;
    using duetline::bench::median;
    using duetline::bench::percentile;
    std::printf(
        "  loop frame gaps median %.1f p99 %.1f max %.1f ms; a frame's work median %.1f max "
        "%.1f ms; a drawn frame's median %.1f p99 %.1f max %.1f ms\n",
        median(usage.loopGaps), percentile(usage.loopGaps, 0.99), maximum(usage.loopGaps),
        median(usage.workTimes), maximum(usage.workTimes), median(usage.drawTimes),
        percentile(usage.drawTimes, 0.99), maximum(usage.drawTimes));
    if (usage.rates.drawn > 0.0) {
        std::printf("  window CPU per drawn frame: %.2f ms\n",
                    10.0 * usage.window / usage.rates.drawn);
    }
    printFrameCheck(usage.rates, usage.flushes);
}

// Three 5 s spans one after another, each printed, then the medians of the CPU shares.
void measureRepeatedly(const char* what, const duetline::test::ChildProcess& program,
                       const fs::path& log) {
    std::vector<double> process;
    std::vector<double> window;
    for (int span = 0; span < 3; ++span) {
        const Usage usage = measureUsage(program, log, 5s);
        printUsage(what, usage);
        process.push_back(usage.process);
        window.push_back(usage.window);
    }
    std::printf("CPU %s, median of 3: %.1f%% of one core (window %.1f%%)\n", what,
                duetline::bench::median(process), duetline::bench::median(window));
}

// Samples of one kind of measurement, printed as median, 90th percentile and maximum.
struct Sample {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    void print(const char* what, const char* unit) const {
        if (values.empty()) {
            std::printf("  %-58s no samples\n", what);
            return;
        }
        std::printf("  %-58s median %6.1f  p90 %6.1f  max %6.1f %s (n=%zu)\n", what,
                    duetline::bench::median(values), duetline::bench::percentile(values, 0.9),
                    duetline::bench::maximum(values), unit, values.size());
    }
};

// Drives the window with xdotool and reads the effects back from the frame log.
class WindowDriver {
public:
    WindowDriver(std::string window, fs::path log) : window_(std::move(window)), log_(log) {}

    // Runs `xdotool ARGS`; returns the steady-clock ms just before it started.
    double xdotool(const std::string& args) {
        const auto before = Clock::now();
        duetline::test::runCommand("xdotool " + args);
        tool_.add(duetline::bench::millisecondsBetween(before, Clock::now()));
        return steadyMs(before);
    }
    double click(ImVec2 at) {
        return xdotool("mousemove --window " + window_ + " " + std::to_string(int(at.x)) + " " +
                       std::to_string(int(at.y)) + " click 1");
    }
    void focus() {
        xdotool("windowraise " + window_);
        xdotool("windowfocus " + window_);
        std::this_thread::sleep_for(300ms);
    }
    void parkPointer() {
        xdotool("mousemove --window " + window_ + " 540 405");
        std::this_thread::sleep_for(300ms);
    }

    // The ms from `from` to the presentation of the first frame `match` accepts, and how many
    // frames of the loop came between the first one that took events and that one.
    struct Answer {
        double ms = 0.0;
        double fromWake = 0.0;  // from the start of the first frame that took events
        int framesAfterInput = 0;
    };
    std::optional<Answer> answer(double from, const std::function<bool(const Frame&)>& match) {
        const auto found = awaitFrame(
            log_, from, [&](const Frame& f) { return f.shown > 0.0 && match(f); }, 3s);
        if (!found) {
            return std::nullopt;
        }
        Answer answer{found->shown - from, 0.0, 0};
        bool counting = false;
        for (const Frame& frame : readFrames(log_)) {
            if (frame.start < from || frame.start > found->start) {
                continue;
            }
            if (counting) {
                ++answer.framesAfterInput;
            } else if (frame.events > 0) {
                counting = true;
                answer.fromWake = found->shown - frame.start;
            }
        }
        return answer;
    }

    const Sample& toolTimes() const { return tool_; }

private:
    std::string window_;
    fs::path log_;
    Sample tool_;
};

bool inCallFrame(const Frame& frame) {
    return frame.inCall;
}
bool idleFrame(const Frame& frame) {
    return !frame.inCall;
}

// A call started and ended `rounds` times by clicks: how soon each click shows, and the
// longest gaps between frames in the second after each click (the set-up and the end).
void setUpAndEnd(WindowDriver& driver, const fs::path& log, const char* what, ImVec2 start,
                 ImVec2 end, int rounds, std::chrono::milliseconds inCall,
                 const std::function<bool(const Frame&)>& reached) {
    Sample startAnswer;
    Sample startFromWake;
    Sample endAnswer;
    Sample startFrames;
    Sample setUpLoopGap;
    Sample setUpDrawnGap;
    Sample startClickFrame;
    Sample endLoopGap;
    Sample endDrawnGap;
    Sample endClickFrame;
    int reachedCount = 0;
    for (int round = 0; round < rounds; ++round) {
        const double started = driver.click(start);
        if (const auto shown = driver.answer(started, inCallFrame)) {
            startAnswer.add(shown->ms);
            startFromWake.add(shown->fromWake);
            startFrames.add(shown->framesAfterInput);
        }
        std::this_thread::sleep_for(inCall);
        const double ended = driver.click(end);
        const std::vector<Frame> during = readFrames(log);
        const Gaps setUp = gapsBetween(during, started, ended);
        setUpLoopGap.add(setUp.loop);
        if (setUp.loop > 100.0) {
            std::printf(
                "  (round %d: a %.0f ms gap began %.0f ms after the click, state %d, its frame "
                "worked %.0f ms)\n",
                round + 1, setUp.loop, setUp.loopAfter, setUp.loopState, setUp.loopWork);
        }
        setUpDrawnGap.add(setUp.drawn);
        startClickFrame.add(setUp.clickFrame);
        for (const Frame& frame : during) {
            if (frame.start >= started && frame.start < ended && reached(frame)) {
                ++reachedCount;
                break;
            }
        }
        if (const auto shown = driver.answer(ended, idleFrame)) {
            endAnswer.add(shown->ms);
        }
        std::this_thread::sleep_for(1s);
        const Gaps ending = gapsBetween(readFrames(log), ended, ended + 1000.0);
        endLoopGap.add(ending.loop);
        if (ending.loop > 100.0) {
            std::printf(
                "  (round %d: a %.0f ms gap began %.0f ms after End call, state %d, its frame "
                "worked %.0f ms)\n",
                round + 1, ending.loop, ending.loopAfter, ending.loopState, ending.loopWork);
        }
        endDrawnGap.add(ending.drawn);
        endClickFrame.add(ending.clickFrame);
    }
    std::printf("%s, %d rounds (expected state reached in %d):\n", what, rounds, reachedCount);
    startAnswer.print("xdotool click started -> in-call panel shown", "ms");
    startFromWake.print("  from the frame that took the click", "ms");
    startFrames.print("  loop frames after the one that took the click", "");
    setUpLoopGap.print("longest gap between loop frames, set-up", "ms");
    startClickFrame.print("  the frame that ran startCall took", "ms");
    setUpDrawnGap.print("longest gap between drawn frames, set-up", "ms");
    endAnswer.print("End call click -> first frame of the idle panel", "ms");
    endLoopGap.print("longest gap between loop frames, 1 s after End call", "ms");
    endClickFrame.print("  the frame that ran endCall took", "ms");
    endDrawnGap.print("longest gap between drawn frames, 1 s after End call", "ms");
}

// A loopback socket that takes connections into its backlog and never answers them: a host
// whose signaling never replies, so a join waits in its set-up.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 16);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A real call with the program hosting (already listening on `port`): a joiner process sends
// the virtual microphone, fed a tone of changing loudness, so the host's received-level meter
// moves all the time. Measures the host, then ends the call with a click.
void runCall(const char* what, const duetline::test::ChildProcess& program, const ProgramCopy& copy,
             int port, WindowDriver& driver, const PanelLayout& layout) {
    const fs::path tone = copy.folder("work") / "swinging_tone.wav";
    writeSwingingTone(tone, 40);
    Helper feed({"paplay", "--device=duet-mic-feed", tone.string()}, false);
    Helper joiner({std::string(DUETLINE_TOOLS_DIR) + "/call_peer_tool", "join",
                   "127.0.0.1:" + std::to_string(port)},
                  true);
    joiner.say("start");
    const auto connected = awaitFrame(
        copy.frameLog(), steadyMs(Clock::now()),
        [](const Frame& f) { return f.state == static_cast<int>(duetline::CallState::Connected); },
        15s);
    if (!connected) {
        std::printf("CPU %s: the host never showed Connected within 15 s\n", what);
    } else {
        std::this_thread::sleep_for(1s);
        measureRepeatedly(what, program, copy.frameLog());
        const double ended = driver.click(layout.hostEndCall);
        const auto idleAgain = driver.answer(ended, idleFrame);
        std::this_thread::sleep_for(1s);
        const Gaps ending = gapsBetween(readFrames(copy.frameLog()), ended, ended + 1000.0);
        std::printf(
            "End call in a call: idle panel shown after %.1f ms; longest gap %.0f ms "
            "between loop frames (the frame that ran endCall: %.0f ms), %.0f ms between "
            "drawn ones in the next second\n",
            idleAgain ? idleAgain->ms : -1.0, ending.loop, ending.clickFrame, ending.drawn);
    }
    joiner.say("quit");
}

// Closes the window the way a window manager does, SIGTERM if that goes unheard; the exit
// code, or nullopt when the program was still running 10 s later.
std::optional<int> closeWindow(duetline::test::ChildProcess& program, const std::string& window,
                               const char** how) {
    *how = "WM_DELETE_WINDOW";
    std::optional<int> code;
    if (duetline::test::askWindowToClose(window)) {
        code = program.waitForExit(5s);
    }
    if (!code) {
        *how = "SIGTERM after WM_DELETE_WINDOW went unanswered for 5 s";
        kill(program.pid(), SIGTERM);
        code = program.waitForExit(5s);
    }
    return code;
}

}  // namespace

int main() {
    // Figures appear as they are measured, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* displayVariable = std::getenv("DISPLAY");
    if (displayVariable == nullptr || *displayVariable == '\0') {
        std::printf(
            "window_idle_bench: skipped, DISPLAY is not set (run it under start_display "
            "from scripts/test-services.sh)\n");
        return 0;
    }
    const std::string display = displayVariable;
    if (!fs::exists(fs::path(DUETLINE_BINARY_DIR) / "duetline")) {
        std::printf("window_idle_bench: %s/duetline is not built\n", DUETLINE_BINARY_DIR);
        return 1;
    }

    const int port = duetline::test::unusedLoopbackPort();
    const PanelLayout layout = panelLayout(port);
    ProgramCopy copy(port);
    duetline::test::ChildProcess program(copy.program(), copy.folder("work"),
                                         {{"SDL_VIDEODRIVER", "x11"},
                                          {"HOME", copy.folder("home").string()},
                                          {"XDG_CACHE_HOME", copy.folder("cache").string()},
                                          {"XDG_CONFIG_HOME", copy.folder("config").string()},
                                          {"DUETLINE_FRAME_LOG", copy.frameLog().string()}});
    const auto startedAt = Clock::now();
    const std::optional<std::string> window =
        duetline::test::findWindow(program.pid(), "Duetline", 15s);
    if (!window) {
        std::printf("window_idle_bench: no window titled Duetline within 15 s\n");
        return 1;
    }
    std::printf("display %s, window %s found after %.0f ms\n", display.c_str(), window->c_str(),
                duetline::bench::millisecondsBetween(startedAt, Clock::now()));

    // Let start-up work (font atlas, first frames, shader compilation) settle first.
    std::this_thread::sleep_for(1s);

    const std::string mainThreadStatus = "/proc/" + std::to_string(program.pid()) + "/task/" +
                                         std::to_string(program.pid()) + "/status";
    const std::optional<pid_t> server = displayServerPid(display);
    const std::string serverStat = server ? "/proc/" + std::to_string(*server) + "/stat" : "";

    const std::map<std::string, double> threadsBefore = threadCpuSeconds(program.pid());
    const double cpuBefore = program.cpuSeconds();
    const long wakesBefore =
        duetline::bench::statusValue(mainThreadStatus, "voluntary_ctxt_switches");
    const long preemptedBefore =
        duetline::bench::statusValue(mainThreadStatus, "nonvoluntary_ctxt_switches");
    const std::optional<double> serverBefore =
        server ? cpuSecondsFromStat(serverStat) : std::nullopt;
    SyscallCounter counter(program.pid(), kMeasureTime);
    const auto from = Clock::now();
    std::this_thread::sleep_for(kMeasureTime);
    const double cpuAfter = program.cpuSeconds();
    const long wakesAfter =
        duetline::bench::statusValue(mainThreadStatus, "voluntary_ctxt_switches");
    const long preemptedAfter =
        duetline::bench::statusValue(mainThreadStatus, "nonvoluntary_ctxt_switches");
    const std::optional<double> serverAfter =
        server ? cpuSecondsFromStat(serverStat) : std::nullopt;
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    const std::map<std::string, double> threadsAfter = threadCpuSeconds(program.pid());
    const SyscallCounter::Counts counts = counter.finish();

    std::printf("idle window CPU over %.1f s: %.1f%% of one core (utime+stime %.2f s)\n", seconds,
                100.0 * (cpuAfter - cpuBefore) / seconds, cpuAfter - cpuBefore);
    const FrameRates idleRates =
        ratesBetween(readFrames(copy.frameLog()), steadyMs(from), steadyMs(from + kMeasureTime));
    if (wakesBefore >= 0 && wakesAfter >= 0) {
        // A loop that waits for events blocks at least once per wake; one that spins blocks
        // only when the X connection makes it wait.
        std::printf(
            "frame-loop thread: %.0f voluntary and %.0f involuntary context switches "
            "per second (an idle loop wakes 4 times a second; the old one drew 60 frames)\n",
            static_cast<double>(wakesAfter - wakesBefore) / seconds,
            static_cast<double>(preemptedAfter - preemptedBefore) / seconds);
    }
    if (serverBefore && serverAfter) {
        std::printf("X server (pid %d) CPU meanwhile: %.1f%% of one core\n", *server,
                    100.0 * (*serverAfter - *serverBefore) / seconds);
    }

    std::printf("threads above 0.5%% of a core:");
    for (const auto& [thread, after] : threadsAfter) {
        const auto before = threadsBefore.find(thread);
        const double share =
            100.0 * (after - (before == threadsBefore.end() ? 0.0 : before->second)) / seconds;
        if (share > 0.5) {
            std::printf("  [%s] %.1f%%", thread.c_str(), share);
        }
    }
    std::printf("\n");
    if (counts.sleeps >= 0 && counts.flushes >= 0) {
        std::printf(
            "frame loop (perf syscall counts over the same 10 s): %.1f pacer sleeps "
            "and %.1f X flushes per second\n",
            static_cast<double>(counts.sleeps) / seconds,
            static_cast<double>(counts.flushes) / seconds);
    } else {
        std::printf("frame loop: not observed (perf could not count)\n");
    }
    printFrameCheck(idleRates,
                    counts.flushes >= 0 ? static_cast<double>(counts.flushes) / seconds : -1.0);

    WindowDriver driver(*window, copy.frameLog());
    driver.focus();
    driver.parkPointer();

    // Keys into the address field: a character, then BackSpace, so the text ends as it began.
    {
        driver.click(layout.address);
        std::this_thread::sleep_for(500ms);
        Sample keyAnswer;
        Sample keyFromWake;
        Sample keyFrames;
        for (int round = 0; round < 10; ++round) {
            for (const char* key : {"x", "BackSpace"}) {
                const double at = driver.xdotool(std::string("key ") + key);
                if (const auto shown =
                        driver.answer(at, [](const Frame& f) { return f.events > 0; })) {
                    keyAnswer.add(shown->ms);
                    keyFromWake.add(shown->fromWake);
                    keyFrames.add(shown->framesAfterInput);
                }
                std::this_thread::sleep_for(300ms);
            }
        }
        std::printf("key (xdotool key x / BackSpace into the focused address field):\n");
        keyAnswer.print("xdotool key started -> first drawn frame that took it", "ms");
        keyFromWake.print("  from that frame's start", "ms");
        keyFrames.print("  loop frames after the one that took the key", "");
        driver.parkPointer();
    }

    setUpAndEnd(driver, copy.frameLog(), "Host call, listening 1 s, End call", layout.hostCall,
                layout.hostEndCall, 10, 1s, [](const Frame& f) {
                    return f.state == static_cast<int>(duetline::CallState::Signaling);
                });
    // Nothing listens on the configured port now, so the prefilled address is refused.
    setUpAndEnd(driver, copy.frameLog(), "Join a closed port (fails), End call after 1.5 s",
                layout.join, layout.joinerEndCallAfterFailure, 5, 1500ms, [](const Frame& f) {
                    return f.state == static_cast<int>(duetline::CallState::CallLost);
                });
    {
        // The address of a host that takes the connection and never answers.
        SilentListener silent;
        driver.click(layout.address);
        std::this_thread::sleep_for(300ms);
        for (const char* event : {"keydown ctrl", "key a", "keyup ctrl"}) {
            driver.xdotool(event);
            std::this_thread::sleep_for(150ms);
        }
        driver.xdotool("type 127.0.0.1:" + std::to_string(silent.port()));
        std::this_thread::sleep_for(300ms);
        driver.parkPointer();
        setUpAndEnd(driver, copy.frameLog(),
                    "Join a host that never answers, End call after 1 s (set-up cancelled)",
                    layout.join, layout.joinerEndCall, 5, 1s, [](const Frame& f) {
                        return f.state == static_cast<int>(duetline::CallState::Signaling) ||
                               f.state == static_cast<int>(duetline::CallState::Connecting);
                    });
        // Back to the prefilled address for the call below.
        driver.click(layout.address);
        std::this_thread::sleep_for(300ms);
        for (const char* event : {"keydown ctrl", "key a", "keyup ctrl"}) {
            driver.xdotool(event);
            std::this_thread::sleep_for(150ms);
        }
        driver.xdotool("type 127.0.0.1:" + std::to_string(port));
        driver.parkPointer();
    }

    // Hosting: waiting in "Signaling..." for a joiner.
    driver.click(layout.hostCall);
    std::this_thread::sleep_for(1s);
    measureRepeatedly("hosting, waiting (Signaling...)", program, copy.frameLog());

    // A real call: a joiner process sends the virtual microphone, fed a tone of changing
    // loudness, so the host's received-level meter moves all the time.
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::printf("CPU in a call: skipped, no sound server (start_sound)\n");
    } else {
        runCall("in a call (Connected, meter moving)", program, copy, port, driver, layout);
    }
    driver.toolTimes().print("xdotool's own run time, included in the times above", "ms");
    std::printf(
        "before this change (from the report that asked for it): idle window 27.9%% of "
        "a core, 59 frames/s always drawn\n");

    const auto closingAt = Clock::now();
    const char* how = "";
    const std::optional<int> code = closeWindow(program, *window, &how);
    if (!code) {
        std::printf("window close: still running 10 s after %s; killed\n", how);
        return 1;
    }
    std::printf("window close (%s): exit code %d after %.0f ms; imgui.ini written: %s\n", how,
                *code, duetline::bench::millisecondsBetween(closingAt, Clock::now()),
                fs::exists(copy.folder("work") / "imgui.ini") ||
                        fs::exists(copy.folder("bin") / "imgui.ini")
                    ? "yes"
                    : "no");

    // For comparison only: the same call with Mesa's software renderer held to two threads
    // (the program does not set this; a 560 by 420 window needs few).
    if (std::getenv("PULSE_SERVER") != nullptr) {
        const int otherPort = duetline::test::unusedLoopbackPort();
        ProgramCopy other(otherPort);
        duetline::test::ChildProcess twoThreads(
            other.program(), other.folder("work"),
            {{"SDL_VIDEODRIVER", "x11"},
             {"HOME", other.folder("home").string()},
             {"XDG_CACHE_HOME", other.folder("cache").string()},
             {"XDG_CONFIG_HOME", other.folder("config").string()},
             {"DUETLINE_FRAME_LOG", other.frameLog().string()},
             {"LP_NUM_THREADS", "2"}});
        const auto otherWindow = duetline::test::findWindow(twoThreads.pid(), "Duetline", 15s);
        if (otherWindow) {
            std::this_thread::sleep_for(1s);
            WindowDriver otherDriver(*otherWindow, other.frameLog());
            otherDriver.focus();
            otherDriver.parkPointer();
            otherDriver.click(layout.hostCall);
            std::this_thread::sleep_for(1s);
            runCall("in a call, LP_NUM_THREADS=2 (comparison)", twoThreads, other, otherPort,
                    otherDriver, layout);
            const char* otherHow = "";
            closeWindow(twoThreads, *otherWindow, &otherHow);
        }
    }
    return *code == 0 ? 0 : 1;
}
