// What the idle window costs: the real program under the current X display, its CPU share over
// 10 s with nothing happening, how often its frame loop wakes, and how it ends when the window
// is closed. Run it under a virtual display (scripts/test-services.sh, start_display).

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/desktop_tools.h"
#include "bench_support.h"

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

// The program's copy beside a config.json that names no STUN server, so nothing it does can
// leave the machine, plus working and home folders; all removed afterwards.
class ProgramCopy {
public:
    ProgramCopy() {
        root_ = fs::temp_directory_path() / ("duetline-idle-bench-" + std::to_string(getpid()));
        fs::remove_all(root_);
        for (const char* folder : {"bin", "work", "home", "cache", "config"}) {
            fs::create_directories(root_ / folder);
        }
        fs::copy_file(fs::path(DUETLINE_BINARY_DIR) / "duetline", program());
        std::ofstream(root_ / "bin" / "config.json") << R"({"stun": [""]})";
    }
    ~ProgramCopy() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    fs::path program() const { return root_ / "bin" / "duetline"; }
    fs::path folder(const char* name) const { return root_ / name; }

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

    ProgramCopy copy;
    duetline::test::ChildProcess program(copy.program(), copy.folder("work"),
                                         {{"SDL_VIDEODRIVER", "x11"},
                                          {"HOME", copy.folder("home").string()},
                                          {"XDG_CACHE_HOME", copy.folder("cache").string()},
                                          {"XDG_CONFIG_HOME", copy.folder("config").string()}});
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
    if (wakesBefore >= 0 && wakesAfter >= 0) {
        // A loop that sleeps until each frame's deadline blocks at least once per frame; one
        // that spins blocks only when the X connection makes it wait.
        std::printf(
            "frame-loop thread: %.0f voluntary and %.0f involuntary context switches "
            "per second (60 fps pacing gives at least 60 voluntary)\n",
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
            "and %.1f X flushes per second, about %.1f frames per second\n",
            static_cast<double>(counts.sleeps) / seconds,
            static_cast<double>(counts.flushes) / seconds,
            static_cast<double>(counts.flushes) / 3.0 / seconds);
        std::printf(
            "  (paced at 60 fps: ~60 frames and up to 60 sleeps, fewer sleeps when "
            "frames take longer than 16.7 ms; spinning: hundreds of frames)\n");
    } else {
        std::printf("frame loop: not observed (perf could not count)\n");
    }

    // Close the window the way a window manager does; SIGTERM if that goes unheard.
    const auto closingAt = Clock::now();
    const char* how = "WM_DELETE_WINDOW";
    std::optional<int> code;
    if (duetline::test::askWindowToClose(*window)) {
        code = program.waitForExit(5s);
    }
    if (!code) {
        how = "SIGTERM after WM_DELETE_WINDOW went unanswered for 5 s";
        kill(program.pid(), SIGTERM);
        code = program.waitForExit(5s);
    }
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
    return *code == 0 ? 0 : 1;
}
