#pragma once
// Two machines for the fault tests: a host and a joiner, each a call_peer_tool process in a
// network namespace of its own, joined by a veth pair (host 10.78.0.1, joiner 10.78.0.2; nothing
// answers at 10.78.0.3, kSilentAddress, so packets sent there are lost). The
// tests crash either process, cut or stall the link between them with nftables inside one
// namespace, and press "End call" at any moment. Everything here lives in namespaces the test
// made: the veth pair is created in the test's own private namespace and its ends are moved
// into the children's. Every process started here is killed when its owner goes away.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer/child_process.h"
#include "support/private_network.h"

namespace duetline::test {

using FaultClock = std::chrono::steady_clock;

inline constexpr const char* kHostAddress = "10.78.0.1";
inline constexpr const char* kJoinerAddress = "10.78.0.2";
// On the cable's subnet, held by nobody: a STUN server there never answers.
inline constexpr const char* kSilentAddress = "10.78.0.3";
inline constexpr int kSignalingPort = 47810;

inline bool runShell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

inline std::string shellOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[512];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    pclose(pipe);
    return output;
}

inline double millisecondsBetween(FaultClock::time_point from, FaultClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One line a tool printed, stamped when the test read it. The test reads both tools every
// millisecond or so while it waits, so the stamp is within a few milliseconds of the print.
struct ToolLine {
    FaultClock::time_point at;
    std::string text;
};

// One call_peer_tool in a fresh network namespace, talked to a line at a time.
class CallPeer {
public:
    CallPeer(const char* name, const std::vector<std::string>& arguments)
        : name_(name), process_(commandLine(arguments)) {
        pid_ = process_.pid();
        const std::optional<std::string> first = process_.readLine(std::chrono::seconds(10));
        if (!first || *first != "ready") {
            return;
        }
        // Held open, the namespace and its end of the veth pair outlive the process: a killed
        // peer leaves its network up, as a crashed program on a live machine does.
        netns_ =
            ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        ready_ = netns_ >= 0 && inFreshNamespace();
    }

    CallPeer(const CallPeer&) = delete;
    CallPeer& operator=(const CallPeer&) = delete;

    ~CallPeer() {
        process_.kill();
        if (netns_ >= 0) {
            ::close(netns_);
        }
    }

    const std::string& name() const { return name_; }
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Running, not ended and not a zombie waiting to be reaped.
    bool alive() const {
        if (!process_.running()) {
            return false;
        }
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string pid;
        std::string command;
        std::string state;
        stat >> pid >> command >> state;
        return !state.empty() && state != "Z" && state != "X";
    }

    bool send(const std::string& command) { return process_.writeText(command + "\n"); }

    // Runs `command` inside this peer's namespace, also after the process has died.
    bool inNetwork(const std::string& command) const {
        return runShell(netnsPrefix() + command + " >/dev/null 2>&1");
    }
    std::string inNetworkOutput(const std::string& command) const {
        return shellOutput(netnsPrefix() + command + " 2>/dev/null");
    }

    void crash() { process_.kill(); }
    std::optional<int> waitForExit(std::chrono::milliseconds limit) { return process_.wait(limit); }

    // Reads whatever the tool printed, waiting at most `limit` for the first line.
    void pump(std::chrono::milliseconds limit) {
        if (!process_.running()) {
            return;
        }
        // readLine counts whole milliseconds left, so 2 ms is its shortest real wait.
        std::optional<std::string> line =
            process_.readLine(std::max(limit, std::chrono::milliseconds(2)));
        while (line) {
            lines_.push_back({FaultClock::now(), *line});
            line = process_.readLine(std::chrono::milliseconds(2));
        }
    }

    // The first line equal to `text` printed at or after `since`.
    std::optional<ToolLine> find(const std::string& text, FaultClock::time_point since) const {
        for (const ToolLine& line : lines_) {
            if (line.at >= since && line.text == text) {
                return line;
            }
        }
        return std::nullopt;
    }

    // The lines starting with `prefix` printed at or after `since`.
    std::vector<ToolLine> linesStarting(const std::string& prefix,
                                        FaultClock::time_point since) const {
        std::vector<ToolLine> found;
        for (const ToolLine& line : lines_) {
            if (line.at >= since && line.text.rfind(prefix, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Everything printed so far, for failure messages.
    std::string transcript() const {
        std::string text = name_ + " printed:";
        for (const ToolLine& line : lines_) {
            text += " [" + line.text + "]";
        }
        return text;
    }

    // The names of the process's threads (unnamed threads carry the program's name).
    std::vector<std::string> threadNames() const {
        std::vector<std::string> names;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr) {
            return names;
        }
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
            std::string threadName;
            std::getline(comm, threadName);
            names.push_back(threadName);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

    bool listensOnSignalingPort() const {
        const std::string listening =
            inNetworkOutput("ss -Hltn sport = :" + std::to_string(kSignalingPort));
        return listening.find(std::to_string(kSignalingPort)) != std::string::npos;
    }

private:
    static std::vector<std::string> commandLine(const std::vector<std::string>& arguments) {
        // unshare execs the tool itself, so the child's pid is the tool's.
        std::vector<std::string> line{"/usr/bin/unshare", "-n",
                                      std::string(DUETLINE_TOOLS_DIR) + "/call_peer_tool"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }

    std::string netnsPrefix() const {
        return "nsenter --net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(netns_) +
               " ";
    }

    // The guard against configuring a namespace that is not brand new: not the test's own,
    // and holding nothing but loopback.
    bool inFreshNamespace() const {
        const std::string own = shellOutput("readlink /proc/self/ns/net");
        const std::string child = shellOutput("readlink /proc/" + std::to_string(pid_) + "/ns/net");
        if (own.empty() || child.empty() || own == child) {
            return false;
        }
        const std::string links = inNetworkOutput("ip -o link show");
        return std::count(links.begin(), links.end(), '\n') == 1 &&
               links.find(": lo:") != std::string::npos;
    }

    std::string name_;
    ChildProcess process_;
    pid_t pid_ = -1;
    int netns_ = -1;
    bool ready_ = false;
    std::vector<ToolLine> lines_;
};

// Drops every packet in and out of one peer's namespace until restored or destroyed.
class LinkCut {
public:
    explicit LinkCut(const CallPeer& side) : side_(side) {
        active_ = side_.inNetwork(
            "nft 'add table inet duetcut; "
            "add chain inet duetcut in { type filter hook input priority 0; policy drop; }; "
            "add chain inet duetcut out { type filter hook output priority 0; policy drop; }'");
    }
    LinkCut(const LinkCut&) = delete;
    LinkCut& operator=(const LinkCut&) = delete;
    ~LinkCut() { restore(); }

    bool active() const { return active_; }
    bool restore() {
        if (!active_) {
            return false;
        }
        active_ = false;
        return side_.inNetwork("nft delete table inet duetcut");
    }

private:
    const CallPeer& side_;
    bool active_ = false;
};

// The two peers and the cable between them, nothing started yet.
class TwoHosts {
public:
    // Each side's extra tool arguments: a STUN URL ("-" for none), then the poll period.
    // `cable` numbers the veth pair, so several pairs of peers can run at once.
    explicit TwoHosts(const std::vector<std::string>& hostExtra = {},
                      const std::vector<std::string>& joinerExtra = {}, int cable = 0)
        : hostDevice_("duetH" + (cable > 0 ? std::to_string(cable) : std::string())),
          joinerDevice_("duetJ" + (cable > 0 ? std::to_string(cable) : std::string())),
          host("host", withExtra({"host", std::to_string(kSignalingPort)}, hostExtra)),
          joiner("joiner", withExtra({"join", std::string(kHostAddress) + ":" +
                                                  std::to_string(kSignalingPort)},
                                     joinerExtra)) {
        // The cable is made in the test's own namespace: only ever a private one.
        ready_ = enterPrivateNetwork() && host.ready() && joiner.ready() && wire();
    }

    bool ready() const { return ready_; }

    // Reads both tools until `until` holds or `limit` passes; true when it held.
    template <typename Condition>
    bool pumpUntil(Condition until, std::chrono::milliseconds limit) {
        const FaultClock::time_point deadline = FaultClock::now() + limit;
        for (;;) {
            host.pump(std::chrono::milliseconds(1));
            joiner.pump(std::chrono::milliseconds(1));
            if (until()) {
                return true;
            }
            if (FaultClock::now() >= deadline) {
                return false;
            }
        }
    }

    void pumpFor(std::chrono::milliseconds duration) {
        pumpUntil([] { return false; }, duration);
    }

    // The first `text` from `peer` at or after `since`, waiting up to `limit` for it.
    std::optional<ToolLine> await(CallPeer& peer, const std::string& text,
                                  FaultClock::time_point since, std::chrono::milliseconds limit) {
        pumpUntil([&] { return peer.find(text, since).has_value(); }, limit);
        return peer.find(text, since);
    }

    // Starts the host and waits until its signaling endpoint listens (the joiner's first
    // connect attempt would otherwise be refused).
    bool startHost() {
        if (!host.send("start")) {
            return false;
        }
        const FaultClock::time_point deadline = FaultClock::now() + std::chrono::seconds(10);
        while (!host.listensOnSignalingPort()) {
            if (FaultClock::now() >= deadline) {
                return false;
            }
            pumpFor(std::chrono::milliseconds(50));
        }
        return true;
    }

    // A whole call set up: true once both sides show "Connected".
    bool connect() {
        const FaultClock::time_point since = FaultClock::now();
        if (!startHost() || !joiner.send("start")) {
            return false;
        }
        return pumpUntil(
            [&] {
                return host.find("state Connected", since) && joiner.find("state Connected", since);
            },
            std::chrono::seconds(20));
    }

    std::string transcripts() const { return host.transcript() + "\n" + joiner.transcript(); }

private:
    std::string hostDevice_;
    std::string joinerDevice_;

public:
    CallPeer host;
    CallPeer joiner;

private:
    static std::vector<std::string> withExtra(std::vector<std::string> arguments,
                                              const std::vector<std::string>& extra) {
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    // libnice skips interfaces named veth*, docker*, virbr* and vnet*: these names avoid that.
    bool wire() {
        const std::string hostPid = std::to_string(host.pid());
        const std::string joinerPid = std::to_string(joiner.pid());
        // A cable left over from an earlier test of this process would make the next fail.
        runShell("ip link delete " + hostDevice_ + " >/dev/null 2>&1");
        return runShell("ip link add " + hostDevice_ + " type veth peer name " + joinerDevice_) &&
               runShell("ip link set " + hostDevice_ + " netns " + hostPid) &&
               runShell("ip link set " + joinerDevice_ + " netns " + joinerPid) &&
               configure(host, hostDevice_, kHostAddress) &&
               configure(joiner, joinerDevice_, kJoinerAddress);
    }

    static bool configure(const CallPeer& peer, const std::string& device, const char* address) {
        return peer.inNetwork("ip link set lo up") &&
               peer.inNetwork("ip addr add " + std::string(address) + "/24 dev " + device) &&
               peer.inNetwork(std::string("ip link set ") + device + " up");
    }

    bool ready_ = false;
};

}  // namespace duetline::test
