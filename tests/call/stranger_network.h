#pragma once
// A third machine on the host's network for the security tests: a helper process in a network
// namespace of its own (started under `unshare -n`), joined to the host's namespace by a veth
// pair of its own (host side duetS 10.79.0.1/24, stranger duetT 10.79.0.2/24). It reaches the
// host, never the joiner: it has no route to the joiner's cable, and the host's namespace does
// not forward between its two. Also the helper scripts the tests run inside the namespaces of
// TwoHosts (a sniffer on the joiner's cable, a host of another make), read a line at a time like
// the peers themselves.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/child_process.h"
#include "two_hosts.h"

namespace duetline::test {

inline constexpr const char* kStrangerHostAddress = "10.79.0.1";
inline constexpr const char* kStrangerAddress = "10.79.0.2";
inline constexpr const char* kSystemPython = "/usr/bin/python3";

inline std::string callScript(const char* name) {
    return std::string(DUETLINE_SOURCE_DIR) + "/tests/call/" + name;
}

// `argv` run in the network namespace of the live process `pid` (nsenter execs it, so the
// child's pid is the command's own).
inline std::vector<std::string> inNamespaceOf(pid_t pid, const std::vector<std::string>& argv) {
    std::vector<std::string> line{"/usr/bin/nsenter",
                                  "--net=/proc/" + std::to_string(pid) + "/ns/net"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

// A helper process whose every line is kept, stamped when read. Killed when it goes away.
class ScriptProcess {
public:
    ScriptProcess(std::string name, const std::vector<std::string>& argv)
        : name_(std::move(name)), process_(argv) {}

    bool running() const { return process_.running(); }
    pid_t pid() const { return process_.pid(); }
    bool send(const std::string& line) { return process_.writeText(line + "\n"); }

    // Reads whatever the script printed, waiting at most `limit` for the first line.
    void pump(std::chrono::milliseconds limit) {
        if (!process_.running()) {
            return;
        }
        std::optional<std::string> line =
            process_.readLine(std::max(limit, std::chrono::milliseconds(2)));
        while (line) {
            lines_.push_back({FaultClock::now(), *line});
            line = process_.readLine(std::chrono::milliseconds(2));
        }
    }

    // Waits up to `limit` for a line starting with `prefix` printed at or after `since`.
    std::optional<ToolLine> await(const std::string& prefix, FaultClock::time_point since,
                                  std::chrono::milliseconds limit) {
        const FaultClock::time_point deadline = FaultClock::now() + limit;
        for (;;) {
            if (std::optional<ToolLine> found = first(prefix, since)) {
                return found;
            }
            if (FaultClock::now() >= deadline || !process_.running()) {
                return std::nullopt;
            }
            pump(std::chrono::milliseconds(10));
        }
    }

    std::optional<ToolLine> first(const std::string& prefix, FaultClock::time_point since) const {
        for (const ToolLine& line : lines_) {
            if (line.at >= since && line.text.rfind(prefix, 0) == 0) {
                return line;
            }
        }
        return std::nullopt;
    }

    std::vector<ToolLine> linesStarting(const std::string& prefix) const {
        std::vector<ToolLine> found;
        for (const ToolLine& line : lines_) {
            if (line.text.rfind(prefix, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    std::string transcript() const {
        std::string text = name_ + " printed:";
        for (const ToolLine& line : lines_) {
            text += " [" + line.text + "]";
        }
        return text;
    }

private:
    std::string name_;
    ChildProcess process_;
    std::vector<ToolLine> lines_;
};

// The stranger's machine: `argv` run under `unshare -n`, which must print "ready" before it
// touches the network, then wired to the host's namespace.
class StrangerNetwork {
public:
    StrangerNetwork(const CallPeer& host, const std::vector<std::string>& argv)
        : process("stranger", withUnshare(argv)) {
        if (!process.await("ready", FaultClock::time_point{}, std::chrono::seconds(20))) {
            return;
        }
        ready_ = inFreshNamespace() && wire(host);
    }

    bool ready() const { return ready_; }

    ScriptProcess process;

private:
    static std::vector<std::string> withUnshare(const std::vector<std::string>& argv) {
        std::vector<std::string> line{"/usr/bin/unshare", "-n"};
        line.insert(line.end(), argv.begin(), argv.end());
        return line;
    }

    std::string prefix() const {
        return "nsenter --net=/proc/" + std::to_string(process.pid()) + "/ns/net ";
    }

    // The guard against configuring a namespace that is not brand new.
    bool inFreshNamespace() const {
        const std::string own = shellOutput("readlink /proc/self/ns/net");
        const std::string child =
            shellOutput("readlink /proc/" + std::to_string(process.pid()) + "/ns/net");
        if (own.empty() || child.empty() || own == child) {
            return false;
        }
        const std::string links = shellOutput(prefix() + "ip -o link show 2>/dev/null");
        return std::count(links.begin(), links.end(), '\n') == 1 &&
               links.find(": lo:") != std::string::npos;
    }

    // libnice skips interfaces named veth*: these names avoid that.
    bool wire(const CallPeer& host) {
        const std::string quiet = " >/dev/null 2>&1";
        // A cable left over from an earlier test of this process would make this one fail.
        runShell("ip link delete duetS" + quiet);
        return runShell("ip link add duetS type veth peer name duetT") &&
               runShell("ip link set duetS netns " + std::to_string(host.pid())) &&
               runShell("ip link set duetT netns " + std::to_string(process.pid())) &&
               // IPv4 only: nothing on this cable announces itself by multicast.
               host.inNetwork("sysctl -w net.ipv6.conf.duetS.disable_ipv6=1") &&
               runShell(prefix() + "sysctl -w net.ipv6.conf.duetT.disable_ipv6=1" + quiet) &&
               host.inNetwork("ip addr add " + std::string(kStrangerHostAddress) +
                              "/24 dev duetS") &&
               host.inNetwork("ip link set duetS up") &&
               runShell(prefix() + "ip link set lo up" + quiet) &&
               runShell(prefix() + "ip addr add " + kStrangerAddress + "/24 dev duetT" + quiet) &&
               runShell(prefix() + "ip link set duetT up" + quiet);
    }

    bool ready_ = false;
};

}  // namespace duetline::test
