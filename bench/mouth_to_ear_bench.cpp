// Mouth-to-ear latency and smoothness of a Duetline call beside three other ways to carry the
// same microphone to the same speaker, each quiet and then under a CPU load on every core:
//   pulse    the sound server's own loop module at 20 ms (the floor)
//   loop     audio_call_tool's plain capture-to-playback loop in one process
//   call     a Duetline call: a host and a joiner audio_call_tool in one private network
//   browser  a browser-to-browser call: two RTCPeerConnections in one headless chromium page
// The measurement is chirp_measure.h's: a chirp train into the virtual microphone, the
// microphone and the speaker recorded on one steady-clock timeline. Gaps are runs of exact
// silence in what was played, dropouts 10 ms windows where the tone fell below half its level.
// The load is stress-ng --cpu <cores>, started after the system is running and stopped after the
// recording. CPU is each process's user+system time over the recording, in % of one core;
// "machine busy" is the share of all cores in use meanwhile, by anything (other work shows).
//
// Run as root under the test sound server:
//   source scripts/test-services.sh; start_sound
//   mouth_to_ear_bench [seconds per run, default 30] [rounds, default 2]
//                      [what, default pulse,loop,call,browser,quiet,load]
//                      [PULSE_LATENCY_MSEC of our processes, default unset]
//   mouth_to_ear_bench check    the measurement against the loop module at 20 and 100 ms, 60 s
// "what" lists systems and loads; a list naming no system runs all, likewise for loads.
// DUETLINE_CHROMIUM names the browser when it is not `chromium` on PATH.

#include <SDL.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_call/browser_call.h"
#include "chirp_measure.h"
#include "session/sound_helpers.h"
#include "support/private_network.h"

namespace {

using duetline::bench::BrowserCall;
using duetline::bench::CpuMeter;
using duetline::bench::kRate;
using duetline::bench::Measurement;
using duetline::bench::percentile;
using duetline::bench::SourceRecorder;
using duetline::test::CallPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

enum class System { ServerLoop, PlainLoop, Call, Browser };

// Ties each system to the word accepted in the "what" argument (key) and to the name printed in
// run lines and table rows (label).
struct SystemName {
    System system;
    const char* key;
    const char* label;
};

// The order matters: when the command line names no system, main copies this table as it stands,
// so it is also the running order within a round and the row order of the table. A key must not be
// "quiet" or "load", which main reads as loads.
constexpr SystemName kSystems[] = {{System::ServerLoop, "pulse", "pa-loop 20ms"},
                                   {System::PlainLoop, "loop", "plain loop"},
                                   {System::Call, "call", "Duetline call"},
                                   {System::Browser, "browser", "browser call"}};

const char* labelOf(System system) {
    for (const SystemName& name : kSystems) {
        if (name.system == system) {
            return name.label;
        }
    }
    return "?";
}

// Walks the PATH folders in order and returns the first full path that this user may execute.
// nullopt is an ordinary answer: for stress-ng it makes main drop the loaded runs.
std::optional<std::string> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty piece, as between the colons of "/usr/bin::/bin", is passed over rather than
        // tried as "/program".
        if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) {
            return folder + "/" + program;
        }
    }
    return std::nullopt;
}

// Builds words in the form env(1) takes: "-u NAME" removes a variable and "NAME=value" sets it. A
// setting of "30" gives "PULSE_LATENCY_MSEC=30", while "unset" takes the variable out even if the
// caller's shell had set it.
std::vector<std::string> environmentFor(const std::string& setting) {
    if (setting == "unset") {
        return {"-u", "PULSE_LATENCY_MSEC"};
    }
    return {"PULSE_LATENCY_MSEC=" + setting};
}

// stress-ng on every core in a process group of its own, bounded by its own --timeout as well.
class CpuLoad {
public:
    // Everything that allocates happens before fork(), because this process may already have
    // threads and the child may then make only async-signal-safe calls until execv. The limit is
    // cut to whole seconds: a 30 s run passes 60.0 and becomes "60s".
    CpuLoad(const std::string& stressNg, int workers, double limitSeconds) {
        std::vector<std::string> arguments{stressNg,
                                           "--cpu",
                                           std::to_string(workers),
                                           "--timeout",
                                           std::to_string(static_cast<int>(limitSeconds)) + "s",
                                           "--quiet"};
        std::vector<char*> argv;
        // These pointers lead into the strings of `arguments`, so that vector must not change from
        // here until execv. The closing null pointer is how execv finds the end of the list.
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // Close-on-exec drops this descriptor in the child at execv, while the copies dup2 makes
        // on 0, 1 and 2 do not carry the flag and stay open for stress-ng.
        const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // It warns on stderr when stopped before its timeout, which is the plan here.
            ::dup2(quiet, STDIN_FILENO);
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Parent and child both set the group, so it exists whichever of them runs first, and
        // stop() can signal it at once. If the child has already reached execv this call fails
        // harmlessly, since the child made the group itself.
        if (pid_ > 0) {
            ::setpgid(pid_, pid_);
        }
        if (quiet >= 0) {
            ::close(quiet);
        }
    }
    // A copy would hold the same pid, and two destructors would then signal and reap one process
    // group.
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;
    ~CpuLoad() { stop(); }

    bool running() const { return pid_ > 0; }

    // Signals the whole group, so the workers stress-ng forked are reached as well, then polls for
    // up to 5 s before resorting to SIGKILL and a blocking wait. It may be called twice:
    // measureOnce stops the load itself and the destructor calls again.
    void stop() {
        // Covers a failed fork as well as an earlier stop. Without it the negated pid would name
        // something else: 0 is the caller's own group, and -1 turns into process 1.
        if (pid_ <= 0) {
            return;
        }
        ::kill(-pid_, SIGTERM);
        const auto deadline = Clock::now() + seconds(5);
        bool ended = false;
        while (!ended && Clock::now() < deadline) {
            // With WNOHANG, waitpid returns 0 while stress-ng is still running and its pid once it
            // has been reaped, so the flag also tells that no zombie is left.
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) {
                std::this_thread::sleep_for(milliseconds(20));
            }
        }
        if (!ended) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // After reaping, the kernel may give this number to another process, so it must not be
        // signalled again.
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// One system carrying the microphone to the speaker, set up by start() and torn down when
// destroyed.
class Subject {
public:
    // Subjects are held as unique_ptr<Subject> and do their teardown in their own destructors, so
    // this must be virtual or the module, peers or browser would be left running.
    virtual ~Subject() = default;
    virtual bool start() = 0;
    // Called after start() has succeeded and before the recording, when the pids to be metered
    // exist.
    virtual void addProcesses(CpuMeter& cpu) = 0;
    // After the recording, before teardown: a line about the system's own view, if it has one.
    virtual std::string notes() { return {}; }
};

// Has pactl load a loopback module into the sound server and unloads it by index when destroyed.
// The audio is carried inside the server, so there is no process to add here; its cost shows up in
// the "pulseaudio" figure that measureOnce meters for every system.
class ServerLoop : public Subject {
public:
    explicit ServerLoop(int latencyMs) : latencyMs_(latencyMs) {}
    ~ServerLoop() override {
        // The module lives in the server, not in this process, and would go on feeding the speaker
        // during the next system's run if it were not unloaded. An empty index means nothing was
        // loaded.
        if (!index_.empty()) {
            std::system(("pactl unload-module " + index_).c_str());
        }
    }
    bool start() override {
        const std::string command =
            "pactl load-module module-loopback source=duet-mic sink=duet-speaker latency_msec=" +
            std::to_string(latencyMs_);
        FILE* pipe = ::popen(command.c_str(), "r");
        char index[32] = {};
        // pactl prints the new module's index on stdout. If it prints nothing there, fgets returns
        // null and the load counts as failed.
        const bool loaded = pipe != nullptr && std::fgets(index, sizeof index, pipe) != nullptr;
        if (pipe != nullptr) {
            ::pclose(pipe);
        }
        // Going through a number strips the newline, so "23\n" becomes "23" and can be appended to
        // the unload command.
        index_ = loaded ? std::to_string(std::atoi(index)) : "";
        if (!loaded) {
            std::fprintf(stderr, "module-loopback did not load\n");
        }
        return loaded;
    }
    void addProcesses(CpuMeter&) override {}

private:
    int latencyMs_;
    std::string index_;
};

// Runs the tool's "loop" mode as a child process and steers it by lines of text: wait for "ready",
// send "start", wait for "looping". Each wait has its own 10 s limit, and the first step that
// fails ends the sequence.
class PlainLoop : public Subject {
public:
    explicit PlainLoop(const std::string& setting) : loop_({"loop"}, environmentFor(setting)) {}
    ~PlainLoop() override { loop_.quit(); }
    bool start() override {
        if (!loop_.waitFor("ready", seconds(10)) || !loop_.send("start") ||
            !loop_.waitFor("looping", seconds(10))) {
            std::fprintf(stderr, "the plain loop did not start:\n%s", loop_.seen().c_str());
            return false;
        }
        return true;
    }
    void addProcesses(CpuMeter& cpu) override { cpu.add("loop", loop_.pid()); }

private:
    CallPeer loop_;
};

// Runs both ends of a call as child processes on this machine. The joiner dials the private
// network's address on the port the host was given, and both get the same latency setting, so
// neither end is favoured.
class Call : public Subject {
public:
    Call(const std::string& setting, int port)
        : host_({"host", std::to_string(port)}, environmentFor(setting)),
          joiner_({"join", duetline::test::privateAddress() + ":" + std::to_string(port)},
                  environmentFor(setting)) {}
    ~Call() override {
        joiner_.send("end");
        host_.send("end");
        joiner_.quit();
        host_.quit();
    }
    bool start() override {
        if (!duetline::test::connectCall(host_, joiner_)) {
            std::fprintf(stderr, "the call did not connect:\nhost:\n%sjoiner:\n%s",
                         host_.seen().c_str(), joiner_.seen().c_str());
            return false;
        }
        return true;
    }
    void addProcesses(CpuMeter& cpu) override {
        cpu.add("host", host_.pid());
        cpu.add("joiner", joiner_.pid());
    }
    // Asks the live host for its statistics, so it has to come before the destructor ends the
    // call. evenShare later reads the returned line; the "no answer" texts contain no " even " and
    // so yield NAN there.
    std::string notes() override {
        if (!host_.send("stats")) {
            return "host stats: no answer";
        }
        const std::optional<std::string> line = host_.waitFor("stats ", seconds(2));
        return line ? "host " + *line : "host stats: no answer";
    }

private:
    CallPeer host_;
    CallPeer joiner_;
};

// Wraps BrowserCall as a subject. Each instance gets a folder of its own from makeSubject, so no
// run starts from what an earlier one left there.
class Browser : public Subject {
public:
    Browser(const std::string& chromium, const std::string& folder)
        : call_(chromium, DUETLINE_BROWSER_PAGE, folder) {}
    bool start() override {
        // Far longer than the 10 s the plain loop gets per step, since a whole browser has to come
        // up and connect before this returns.
        if (!call_.start(seconds(40))) {
            std::fprintf(stderr, "the browser call did not start:\n%s\n",
                         call_.diagnostics().c_str());
            return false;
        }
        return true;
    }
    void addProcesses(CpuMeter& cpu) override {
        for (const auto& [role, pid] : call_.processes()) {
            // A process with the role "wrapper" is left out of the meter; the others are added
            // under a "chromium:" prefix, which measureOnce and cpuText rely on to total them and
            // to list them by role.
            if (role != "wrapper") {
                cpu.add("chromium:" + role, pid);
            }
        }
    }
    std::string notes() override {
        return "browser ready " + call_.readyReport() + " stats " + call_.lastStats();
    }

private:
    BrowserCall call_;
};

// Jiffies of all cores from /proc/stat: busy ones and all of them. Other work on the machine
// shows up here, so a "quiet" run that was not quiet can be seen.
std::pair<double, double> machineJiffies() {
    // The first line of /proc/stat sums all cores: a label, then counters since boot. Only the
    // difference of two readings means anything. If the file cannot be read both sums stay 0, and
    // measureOnce then leaves machineBusy as NAN.
    std::ifstream file("/proc/stat");
    std::string label;
    file >> label;
    double busy = 0.0;
    double total = 0.0;
    // Stops after eight fields because the guest times that follow are already contained in user
    // and nice and would be counted twice. For 50 0 30 900 20 0 0 0 the result is busy 80 of total
    // 1000.
    for (int field = 0; field < 8; ++field) {
        double value = 0.0;
        file >> value;
        total += value;
        // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
        busy += field == 3 || field == 4 ? 0.0 : value;
    }
    return {busy, total};
}

// One measurement and its labels. `ok` stays false when the system did not start or nothing could
// be measured, and summarize then skips the run. NAN marks a figure that was never obtained, as
// distinct from a real 0.
struct Run {
    System system = System::ServerLoop;
    bool loaded = false;
    int round = 0;
    bool ok = false;
    Measurement m;
    std::map<std::string, double> cpu;  // % of one core, summed over processes of one name
    std::string notes;
    double machineBusy = NAN;     // % of all cores, over the recording
    double evenDepartures = NAN;  // % of the joiner's messages 20 +- 3 ms apart at our host
};

// "even E of N" in a host's "stats" line, as a percentage; NAN when absent.
double evenShare(const std::string& stats) {
    // The leading space keeps a word that merely ends in "even" from matching. " even 1480 of
    // 1500" gives 98.7; a total of 0 gives NAN instead of a division by zero.
    const size_t at = stats.find(" even ");
    unsigned long long even = 0;
    unsigned long long total = 0;
    if (at == std::string::npos ||
        std::sscanf(stats.c_str() + at, " even %llu of %llu", &even, &total) != 2 || total == 0) {
        return NAN;
    }
    return 100.0 * static_cast<double>(even) / static_cast<double>(total);
}

// Scales a count to a rate so that runs of different length compare: 3 gaps in 30 s are 6 per
// minute. With no audio heard there is no rate, hence NAN rather than 0, which would read as a
// perfect run.
double perMinute(double count, double overSeconds) {
    return overSeconds > 0.0 ? count * 60.0 / overSeconds : NAN;
}

// "host 4.1 joiner 3.0 pulseaudio 9.8", chromium's total with its busier roles after it.
std::string cpuText(const std::map<std::string, double>& cpu) {
    std::string text;
    char part[96];
    // A fixed list rather than the map's alphabetical order, so that lines of different runs read
    // alike. Names a run did not meter are left out.
    for (const char* name : {"host", "joiner", "loop", "chromium", "pulseaudio"}) {
        const auto it = cpu.find(name);
        if (it == cpu.end()) {
            continue;
        }
        std::snprintf(part, sizeof part, " %s %.1f", name, it->second);
        text += part;
        if (it->first != "chromium") {
            continue;
        }
        std::string roles;
        for (const auto& [role, percent] : cpu) {
            // Roles below half a percent are not listed but remain in the chromium total, so the
            // figures in brackets can add up to less than the one before them. The 9 further down
            // is the length of "chromium:".
            if (role.rfind("chromium:", 0) == 0 && percent >= 0.5) {
                std::snprintf(part, sizeof part, "%s%s %.1f", roles.empty() ? "" : " ",
                              role.c_str() + 9, percent);
                roles += part;
            }
        }
        text += " (" + roles + ")";
    }
    return text;
}

void printRun(const Run& run) {
    const Measurement& m = run.m;
    std::printf("round %d  %-13s %-5s ", run.round, labelOf(run.system),
                run.loaded ? "load" : "quiet");
    // Has to return before the statistics below, which take quarters and percentiles of a list of
    // latencies that a failed run does not have.
    if (!run.ok) {
        std::printf("no chirp came through (%d played)\n", m.chirpsPlayed);
        std::fflush(stdout);
        return;
    }
    if (std::getenv("DUETLINE_BENCH_VERBOSE") != nullptr) {
        for (double latency : m.latencyMs) {
            std::fprintf(stderr, "%.1f ", latency);
        }
        std::fprintf(stderr, "\n");
    }
    // Medians of the first and last quarter show a delay that builds up or drains.
    const size_t quarter = std::max<size_t>(1, m.latencyMs.size() / 4);
    // With 41 latencies a quarter is 10, so the first ten are compared with the last ten. With
    // fewer than four the integer division gives 0 and the minimum of 1 steps in, so neither slice
    // is empty.
    const std::vector<double> first(m.latencyMs.begin(),
                                    m.latencyMs.begin() + static_cast<long>(quarter));
    const std::vector<double> last(m.latencyMs.end() - static_cast<long>(quarter),
                                   m.latencyMs.end());
    std::printf(
        "median %6.1f  p95 %6.1f  max %6.1f ms  (first/last quarter %5.1f/%5.1f)  chirps %d "
        "missed %d  gaps %d (%.0f ms)  dropouts %d  dips %d  pitch worst %.2f%% (%d of %d blocks "
        "off)  phase jumps %d  input gaps %d  recorder lag %.1f ms, drift %.1f ms  machine busy "
        "%.0f%%  CPU",
        percentile(m.latencyMs, 0.5), percentile(m.latencyMs, 0.95), percentile(m.latencyMs, 1.0),
        percentile(first, 0.5), percentile(last, 0.5), m.chirpsPlayed, m.chirpsMissed,
        m.heardGaps.count, m.heardGaps.totalMs, m.dropouts, m.dips, m.tone.worstPitchPercent,
        m.tone.blocksOffPitch, m.tone.blocks, m.tone.jumps, m.micGaps.count, m.spreadMs, m.driftMs,
        run.machineBusy);
    std::printf("%s\n", cpuText(run.cpu).c_str());
    if (!m.heardGaps.startSeconds.empty()) {
        std::printf("          gaps begin at (s):");
        for (double at : m.heardGaps.startSeconds) {
            std::printf(" %.2f", at);
        }
        std::printf("%s\n", m.heardGaps.count > 12 ? " ..." : "");
    }
    // A NAN reading compares false here, so a run whose load could not be read prints no warning.
    if (!run.loaded && run.machineBusy > 25.0) {
        std::printf("          not quiet: the machine was %.0f%% busy with other work\n",
                    run.machineBusy);
    }
    if (!run.notes.empty()) {
        std::printf("          %s\n", run.notes.c_str());
    }
    // Runs take half a minute or more, and without the flush a redirected stdout would hold each
    // result back.
    std::fflush(stdout);
}

// What main prepares once and all runs share. The port and browser counters are the only parts
// that change from run to run, which is why makeSubject takes it by non-const reference.
struct Context {
    std::string train;
    double seconds;
    std::string setting;
    // When the server's pid is not known, the runs go ahead without a "pulseaudio" figure.
    std::optional<pid_t> server;
    std::optional<std::string> stressNg;
    std::optional<std::string> chromium;
    // Not owned: the folder belongs to main and has to outlive all runs, since the train file and
    // the browser folders lie in it.
    const duetline::test::ScratchDir* scratch;
    // Counts up with each call: the first uses 18200, the next 18201. A call therefore does not
    // depend on the previous one's port being free again.
    int port = 18200;
    int browserRuns = 0;
};

// Only builds the subject; measureOnce starts it. The Browser case dereferences `chromium`
// unchecked and relies on main having removed that system when no browser was found.
std::unique_ptr<Subject> makeSubject(System system, Context& context) {
    switch (system) {
        case System::ServerLoop:
            return std::make_unique<ServerLoop>(20);
        case System::PlainLoop:
            return std::make_unique<PlainLoop>(context.setting);
        case System::Call:
            return std::make_unique<Call>(context.setting, context.port++);
        case System::Browser:
            return std::make_unique<Browser>(
                *context.chromium,
                context.scratch->file("browser-" + std::to_string(context.browserRuns++)));
    }
    return nullptr;
}

// Measures one system once, in an order that matters: start it, let it settle, add the load,
// record, ask for notes while it still lives, then stop the load, tear down, and only then analyse
// the recordings.
Run measureOnce(System system, bool loaded, int round, Context& context) {
    Run run;
    run.system = system;
    run.loaded = loaded;
    run.round = round;
    std::unique_ptr<Subject> subject = makeSubject(system, context);
    // The returned run still has ok == false, so it prints as a failure and stays out of the
    // medians. Whatever did start is cleaned up by the subject's destructor.
    if (!subject->start()) {
        return run;
    }
    std::this_thread::sleep_for(seconds(1));
    // Declared after `subject`, so on leaving the function the load would be stopped before the
    // system is torn down, the same order as the explicit steps below.
    std::unique_ptr<CpuLoad> load;
    if (loaded) {
        // Bounded by the recording's own limit (seconds + 10 s) and a margin.
        load = std::make_unique<CpuLoad>(*context.stressNg,
                                         static_cast<int>(std::thread::hardware_concurrency()),
                                         context.seconds + 30.0);
        // Gives the stress workers time to occupy the cores, so the recording does not begin in a
        // still quiet phase.
        std::this_thread::sleep_for(seconds(2));
    }
    // Room for 5 s more than the train, so 35 s for a 30 s run; this leaves space for the start
    // and for chirps that arrive late.
    const size_t frames = static_cast<size_t>((context.seconds + 5.0) * kRate);
    SourceRecorder mic(frames);
    SourceRecorder speaker(frames);
    CpuMeter cpu;
    subject->addProcesses(cpu);
    if (context.server) {
        cpu.add("pulseaudio", *context.server);
    }
    // The two readings enclose the recording as closely as possible, so that start-up, settling
    // and teardown do not count as machine load.
    const std::pair<double, double> before = machineJiffies();
    duetline::bench::recordPlayback(context.train, context.seconds, mic, speaker, cpu);
    const std::pair<double, double> after = machineJiffies();
    // Guards the division when no time was counted. If the counters grow by 600 busy out of 2400,
    // the machine was 25 % busy.
    if (after.second > before.second) {
        run.machineBusy = 100.0 * (after.first - before.first) / (after.second - before.second);
    }
    for (const CpuMeter::Usage& use : cpu.usage()) {
        // One NAN added to a sum would make the whole sum NAN, so processes without a figure are
        // left out. For two helpers of one role at 3.0 and 2.0 and another role at 1.5, the roles
        // get 5.0 and 1.5 and "chromium" gets 6.5.
        if (!std::isnan(use.percent)) {
            // Chromium's helpers of one role add up under one name, and all of them under one.
            run.cpu[use.name] += use.percent;
            if (use.name.rfind("chromium:", 0) == 0) {
                run.cpu["chromium"] += use.percent;
            }
        }
    }
    // Has to come before subject.reset(), because the host process or the browser page must still
    // be there to answer.
    run.notes = subject->notes();
    run.evenDepartures = evenShare(run.notes);
    if (load) {
        load->stop();
    }
    subject.reset();
    // Works on the recorded samples alone, so the analysis can wait until the load and the system
    // are gone and does not compete with either.
    run.m = duetline::bench::measure(mic, speaker);
    run.ok = run.m.ok;
    return run;
}

// The figures of one system under one load over all rounds. `any` tells whether at least one round
// succeeded; while it is false the NAN defaults remain and the goals print "n/a". Gap,
// missed-chirp and off-pitch block counts are sums, not medians.
struct Summary {
    bool any = false;
    double median = NAN;
    double p95 = NAN;
    double max = NAN;
    double gapsPerMinute = NAN;
    double dropoutsPerMinute = NAN;
    double dipsPerMinute = NAN;
    double jumpsPerMinute = NAN;
    double worstPitchPercent = NAN;  // the worst block of any round
    int blocksOffPitch = 0;          // in all rounds
    double evenDepartures = NAN;
    int gapsTotal = 0;
    int missed = 0;
    double machineBusy = NAN;
    std::map<std::string, double> cpu;
};

// Medians over the rounds of each figure.
Summary summarize(const std::vector<Run>& runs, System system, bool loaded) {
    std::vector<double> medians, p95s, maxes, gaps, dropouts, dips, jumps, even, busy;
    std::map<std::string, std::vector<double>> cpu;
    Summary summary;
    for (const Run& run : runs) {
        if (run.system != system || run.loaded != loaded || !run.ok) {
            continue;
        }
        summary.any = true;
        medians.push_back(percentile(run.m.latencyMs, 0.5));
        p95s.push_back(percentile(run.m.latencyMs, 0.95));
        maxes.push_back(percentile(run.m.latencyMs, 1.0));
        gaps.push_back(perMinute(run.m.heardGaps.count, run.m.heardSeconds));
        dropouts.push_back(perMinute(run.m.dropouts, run.m.heardSeconds));
        dips.push_back(perMinute(run.m.dips, run.m.heardSeconds));
        jumps.push_back(perMinute(run.m.tone.jumps, run.m.heardSeconds));
        // A round without this share adds no entry. If no round has one, the list stays empty and
        // middle() returns NAN, which the table shows as "-".
        if (!std::isnan(run.evenDepartures)) {
            even.push_back(run.evenDepartures);
        }
        // The first round's value is taken as it is, because std::max with a NAN first argument
        // returns that NAN. After it, 0.2 and then 0.7 give 0.7.
        summary.worstPitchPercent =
            std::isnan(summary.worstPitchPercent)
                ? run.m.tone.worstPitchPercent
                : std::max(summary.worstPitchPercent, run.m.tone.worstPitchPercent);
        summary.blocksOffPitch += run.m.tone.blocksOffPitch;
        busy.push_back(run.machineBusy);
        summary.gapsTotal += run.m.heardGaps.count;
        summary.missed += run.m.chirpsMissed;
        for (const auto& [name, percent] : run.cpu) {
            // A name is listed only for rounds that metered it, so its median may rest on fewer
            // rounds than the other figures.
            cpu[name].push_back(percent);
        }
    }
    // The median of an even count is the mean of the middle two.
    const auto middle = [](std::vector<double> values) -> double {
        if (values.empty()) {
            return NAN;
        }
        // `values` is a copy, so sorting leaves the caller's list in round order. Four values 12,
        // 10, 14, 11 become 10, 11, 12, 14 and give 11.5.
        std::sort(values.begin(), values.end());
        const size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    };
    summary.median = middle(medians);
    summary.p95 = middle(p95s);
    summary.max = middle(maxes);
    summary.gapsPerMinute = middle(gaps);
    summary.dropoutsPerMinute = middle(dropouts);
    summary.dipsPerMinute = middle(dips);
    summary.jumpsPerMinute = middle(jumps);
    summary.evenDepartures = middle(even);
    summary.machineBusy = middle(busy);
    for (const auto& [name, values] : cpu) {
        summary.cpu[name] = middle(values);
    }
    return summary;
}

// `known` is looked at first: when a system or load was not run, `pass` was computed from NAN and
// is meaningless, so the line reads "n/a" instead of "FAIL".
void printCheck(const char* goal, bool known, bool pass, const std::string& figures) {
    std::printf("  %-4s %-44s %s\n",
                !known ? "n/a"
                : pass ? "PASS"
                       : "FAIL",
                goal, figures.c_str());
}

// Both values travel as doubles, so patterns must print even whole counts with %.0f. Callers with
// a single figure pass 0.0 as the second, which snprintf ignores when the pattern does not use it.
std::string format(const char* pattern, double a, double b) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

void printGoals(const std::vector<Run>& runs) {
    // Summaries of combinations that were not run come back with any == false, so all of them can
    // be asked for without checking what the user selected.
    const Summary callLoad = summarize(runs, System::Call, true);
    const Summary callQuiet = summarize(runs, System::Call, false);
    const Summary browserLoad = summarize(runs, System::Browser, true);
    const Summary plainLoad = summarize(runs, System::PlainLoop, true);
    const Summary plainQuiet = summarize(runs, System::PlainLoop, false);
    const Summary serverLoad = summarize(runs, System::ServerLoop, true);
    const Summary serverQuiet = summarize(runs, System::ServerLoop, false);
    std::printf("\ngoals (medians over rounds):\n");
    printCheck(
        "under load: gaps/min <= 1", callLoad.any, callLoad.gapsPerMinute <= 1.0,
        format("call %.2f/min, %.0f in all rounds", callLoad.gapsPerMinute, callLoad.gapsTotal));
    // A goal relative to another system needs results from both. With a browser median of 120 ms
    // the call has to stay at or below 60 ms.
    printCheck("under load: median <= 0.5 x browser median", callLoad.any && browserLoad.any,
               callLoad.median <= 0.5 * browserLoad.median,
               format("call %.1f ms, browser %.1f ms", callLoad.median, browserLoad.median));
    printCheck("under load: median <= plain loop + 35 ms", callLoad.any && plainLoad.any,
               callLoad.median <= plainLoad.median + 35.0,
               format("call %.1f ms, plain %.1f ms", callLoad.median, plainLoad.median));
    printCheck("under load: p95 <= 0.6 x browser p95", callLoad.any && browserLoad.any,
               callLoad.p95 <= 0.6 * browserLoad.p95,
               format("call %.1f ms, browser %.1f ms", callLoad.p95, browserLoad.p95));
    printCheck("quiet: median <= plain loop + 32 ms", callQuiet.any && plainQuiet.any,
               callQuiet.median <= plainQuiet.median + 32.0,
               format("call %.1f ms, plain %.1f ms", callQuiet.median, plainQuiet.median));
    // The test is on the median: rounds with 0, 0 and 2 gaps still pass. The total over all rounds
    // is printed beside it so that the odd bad round can be seen.
    printCheck(
        "quiet: 0 gaps", callQuiet.any, callQuiet.gapsPerMinute == 0.0,
        format("call %.2f/min, %.0f in all rounds", callQuiet.gapsPerMinute, callQuiet.gapsTotal));
    printCheck("quiet: median <= pa-loop + 32 ms", callQuiet.any && serverQuiet.any,
               callQuiet.median <= serverQuiet.median + 32.0,
               format("call %.1f ms, pa-loop %.1f ms", callQuiet.median, serverQuiet.median));
    printCheck("under load: median <= pa-loop + 35 ms", callLoad.any && serverLoad.any,
               callLoad.median <= serverLoad.median + 35.0,
               format("call %.1f ms, pa-loop %.1f ms", callLoad.median, serverLoad.median));
    printCheck("quiet: 0 dips/min", callQuiet.any, callQuiet.dipsPerMinute == 0.0,
               format("call %.2f/min", callQuiet.dipsPerMinute, 0.0));
    printCheck("under load: dips/min <= 0.5", callLoad.any, callLoad.dipsPerMinute <= 0.5,
               format("call %.2f/min", callLoad.dipsPerMinute, 0.0));
    // Unlike the median goals, this one uses the sum over all rounds, so a single block off pitch
    // in any round fails it.
    printCheck("quiet: pitch within 0.5% in every 100 ms block", callQuiet.any,
               callQuiet.blocksOffPitch == 0,
               format("call worst %.2f%%, %.0f blocks off in all rounds",
                      callQuiet.worstPitchPercent, callQuiet.blocksOffPitch));
    printCheck("quiet: no phase jumps", callQuiet.any, callQuiet.jumpsPerMinute == 0.0,
               format("call %.2f/min", callQuiet.jumpsPerMinute, 0.0));
    // Applies one goal to both summaries and picks the wording by comparing addresses. It is "n/a"
    // also when the call ran but its host's stats line held no share.
    for (const Summary* s : {&callQuiet, &callLoad}) {
        printCheck(s == &callQuiet ? "quiet: 95% of departures 20 +- 3 ms"
                                   : "under load: 95% of departures 20 +- 3 ms",
                   s->any && !std::isnan(s->evenDepartures), s->evenDepartures >= 95.0,
                   format("call %.1f%% at the host", s->evenDepartures, 0.0));
    }
}

// Prints a row for each pair of system and load in the order they were run, including pairs where
// no round succeeded, so a missing result is visible.
void printTable(const std::vector<Run>& runs, const std::vector<System>& systems,
                const std::vector<bool>& loads, int rounds) {
    std::printf("\nmouth-to-ear, medians over %d round(s):\n", rounds);
    std::printf("%-13s %-5s %7s %7s %7s %9s %10s %9s %6s %10s %9s %6s %5s  %s\n", "system", "load",
                "median", "p95", "max", "gaps/min", "drops/min", "dips/min", "pitch%", "jumps/min",
                "even dep", "missed", "busy", "CPU % of one core");
    for (System system : systems) {
        for (bool loaded : loads) {
            const Summary s = summarize(runs, system, loaded);
            std::printf("%-13s %-5s ", labelOf(system), loaded ? "load" : "quiet");
            if (!s.any) {
                std::printf("no result\n");
                continue;
            }
            char even[16] = "-";
            if (!std::isnan(s.evenDepartures)) {
                std::snprintf(even, sizeof even, "%.1f%%", s.evenDepartures);
            }
            std::printf("%7.1f %7.1f %7.1f %9.2f %10.2f %9.2f %6.2f %10.2f %9s %6d %4.0f%% ",
                        s.median, s.p95, s.max, s.gapsPerMinute, s.dropoutsPerMinute,
                        s.dipsPerMinute, s.worstPitchPercent, s.jumpsPerMinute, even, s.missed,
                        s.machineBusy);
            std::printf("%s\n", cpuText(s.cpu).c_str());
        }
    }
}

// The tone reading against known answers: the train itself, the train with 250 ms played 5 %
// slow (by resampling), and the train with one 20 ms frame cut out.
void checkToneReading(double length) {
    const std::vector<float> train = duetline::bench::chirpTrain(length);
    std::vector<float> slow(train.begin(), train.begin() + 96000);
    // The 12000 samples from 96000 on are 250 ms at 48000 per second. Steps of 0.95 stretch them
    // to about 12632 samples, which lowers the pitch by 5 %. Positions between two samples are
    // interpolated linearly, so `train[i + 1]` is read up to index 108000.
    for (double at = 96000.0; at < 108000.0; at += 0.95) {
        const auto i = static_cast<size_t>(at);
        const auto fraction = static_cast<float>(at - static_cast<double>(i));
        slow.push_back(train[i] * (1.0f - fraction) + train[i + 1] * fraction);
    }
    // The rest follows at normal speed, so just this one stretch should read off pitch.
    slow.insert(slow.end(), train.begin() + 108000, train.end());
    std::vector<float> cut(train.begin(), train.begin() + 120000);
    // Leaves out samples 120000 to 120959, which is 960 samples or 20 ms. The tone continues at
    // another point of its wave, which is what the phase jump count is meant to notice.
    cut.insert(cut.end(), train.begin() + 120960, train.end());
    const std::pair<const char*, const std::vector<float>*> cases[] = {
        {"the train", &train}, {"250 ms at 95 % speed", &slow}, {"one 20 ms frame cut", &cut}};
    for (const auto& [name, signal] : cases) {
        const duetline::bench::ToneReading tone =
            duetline::bench::readTone(*signal, duetline::bench::findChirps(*signal));
        std::printf(
            "tone reading of %-22s pitch worst %.2f%%, %d of %d blocks off, %d phase "
            "jumps\n",
            name, tone.worstPitchPercent, tone.blocksOffPitch, tone.blocks, tone.jumps);
    }
}

// The measurement against a known answer: the loop module must read flat at its setting.
int runCheck(Context& context) {
    checkToneReading(context.seconds);
    // Two settings show more than one could: a constant delay added by the server or the
    // measurement appears in both, so the medians should still lie about 80 ms apart.
    for (int latency : {20, 100}) {
        // Lives for one pass of the loop only, so its module is unloaded before the next is loaded
        // and the two never feed the speaker together.
        ServerLoop loop(latency);
        if (!loop.start()) {
            return 1;
        }
        std::this_thread::sleep_for(seconds(1));
        const size_t frames = static_cast<size_t>((context.seconds + 5.0) * kRate);
        SourceRecorder mic(frames);
        SourceRecorder speaker(frames);
        // Stays without processes; recordPlayback takes a meter, but the check reports no CPU
        // figures.
        CpuMeter cpu;
        duetline::bench::recordPlayback(context.train, context.seconds, mic, speaker, cpu);
        const Measurement m = duetline::bench::measure(mic, speaker);
        const size_t quarter = std::max<size_t>(1, m.latencyMs.size() / 4);
        const std::vector<double> first(m.latencyMs.begin(),
                                        m.latencyMs.begin() + static_cast<long>(quarter));
        const std::vector<double> last(m.latencyMs.end() - static_cast<long>(quarter),
                                       m.latencyMs.end());
        std::printf(
            "module-loopback latency_msec=%d: median %.2f ms, first/last quarter "
            "%.2f/%.2f ms, p95 %.2f, chirps %d missed %d, gaps %d, dropouts %d, dips %d, pitch "
            "worst %.2f%%, phase jumps %d, timeline drift %.1f ms\n",
            latency, percentile(m.latencyMs, 0.5), percentile(first, 0.5), percentile(last, 0.5),
            percentile(m.latencyMs, 0.95), m.chirpsPlayed, m.chirpsMissed, m.heardGaps.count,
            m.dropouts, m.dips, m.tone.worstPitchPercent, m.tone.jumps, m.driftMs);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

// Sets up in a strict order (network, arguments, SDL, train file), then runs either the check or
// the full series. It returns 2 for a missing environment or bad arguments, 1 when set-up or the
// check's loop module fails, and otherwise 0, even if goals were missed.
int main(int argc, char** argv) {
    // Before any thread: the call's processes and the browser inherit this network.
    const bool isolated = duetline::test::enterPrivateNetwork();
    if (std::getenv("PULSE_SERVER") == nullptr) {
        std::fprintf(stderr, "needs the test sound server (scripts/test-services.sh)\n");
        return 2;
    }
    if (!isolated) {
        std::fprintf(stderr, "needs a private network namespace (run as root)\n");
        return 2;
    }
    const bool check = argc > 1 && std::string(argv[1]) == "check";
    // atof and atoi turn text that is not a number into 0, which the range test further down
    // rejects.
    const double secondsPerRun = check ? 60.0 : argc > 1 ? std::atof(argv[1]) : 30.0;
    const int rounds = !check && argc > 2 ? std::atoi(argv[2]) : 2;
    std::vector<System> systems;
    std::vector<bool> loads;
    if (!check && argc > 3) {
        std::stringstream list(argv[3]);
        std::string item;
        // Items may come in any order and are sorted into systems and loads: "call,load" gives one
        // system under load only, while "call" alone leaves the loads empty and so gets both. The
        // order given is the order run, and an unknown word ends the program before anything
        // starts.
        while (std::getline(list, item, ',')) {
            bool known = item == "quiet" || item == "load";
            if (item == "quiet" || item == "load") {
                loads.push_back(item == "load");
            }
            for (const SystemName& name : kSystems) {
                if (item == name.key) {
                    systems.push_back(name.system);
                    known = true;
                }
            }
            if (!known) {
                std::fprintf(stderr, "unknown system or load: %s\n", item.c_str());
                return 2;
            }
        }
    }
    if (systems.empty()) {
        for (const SystemName& name : kSystems) {
            systems.push_back(name.system);
        }
    }
    if (loads.empty()) {
        loads = {false, true};
    }
    if (secondsPerRun < 5.0 || secondsPerRun > 600.0 || rounds < 1 || rounds > 20) {
        std::fprintf(stderr, "seconds per run 5-600, rounds 1-20\n");
        return 2;
    }

    Context context;
    context.seconds = secondsPerRun;
    context.setting = !check && argc > 4 ? argv[4] : "unset";
    context.stressNg = onPath("stress-ng");
    context.chromium = BrowserCall::findChromium();
    // This process's own recorders and the player keep the server's defaults; so does chromium.
    ::unsetenv("PULSE_LATENCY_MSEC");
    // SDL reads this hint while initialising, so it has to be set first. Otherwise SDL would turn
    // Ctrl-C into a quit event, and no event loop here would read it.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "SDL audio: %s\n", SDL_GetError());
        return 1;
    }
    duetline::test::ScratchDir scratch;
    context.scratch = &scratch;
    // Written once and played in each run, so all systems are measured with the same signal.
    context.train = scratch.file("train.raw");
    if (!scratch.ok() ||
        !duetline::test::writeStereo(context.train, duetline::bench::chirpTrain(secondsPerRun))) {
        std::fprintf(stderr, "cannot write the chirp train\n");
        return 1;
    }
    context.server = duetline::bench::soundServerPid();
    if (check) {
        const int result = runCheck(context);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return result;
    }

    // Removing the system here is what allows makeSubject to dereference the browser's path
    // without a check.
    if (std::find(systems.begin(), systems.end(), System::Browser) != systems.end() &&
        !context.chromium) {
        std::printf(
            "browser call: skipped, no chromium (put it on PATH or set "
            "DUETLINE_CHROMIUM)\n");
        systems.erase(std::remove(systems.begin(), systems.end(), System::Browser), systems.end());
    }
    // Likewise for measureOnce, which dereferences the stress-ng path for each loaded run.
    if (std::find(loads.begin(), loads.end(), true) != loads.end() && !context.stressNg) {
        std::printf("CPU load: skipped, no stress-ng on PATH\n");
        loads.erase(std::remove(loads.begin(), loads.end(), true), loads.end());
    }
    std::printf(
        "mouth-to-ear: %.0f s per run, %d round(s), load stress-ng --cpu %u, "
        "PULSE_LATENCY_MSEC of our processes %s\n",
        secondsPerRun, rounds, std::thread::hardware_concurrency(), context.setting.c_str());
    std::fflush(stdout);
    std::vector<Run> runs;
    // Rounds are the outer loop, so the runs of one system are spread over the whole session and a
    // slow change in the machine touches all systems rather than one. The defaults make 2 x 4 x 2
    // = 16 runs.
    for (int round = 1; round <= rounds; ++round) {
        for (System system : systems) {
            for (bool loaded : loads) {
                runs.push_back(measureOnce(system, loaded, round, context));
                printRun(runs.back());
            }
        }
    }
    printTable(runs, systems, loads, rounds);
    printGoals(runs);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
}
