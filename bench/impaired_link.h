#pragma once
// Two network namespaces of the benchmark's own, a host side and a joiner side, joined by an
// impaired link whose faults can change while a call runs:
//   host namespace  dtapA 10.79.0.1 -- vde_switch (hub) -- wirefilter -- dtapB 10.79.0.2  joiner
// Delay and jitter come from the wirefilter (this kernel has no netem) and hit both directions
// alike; wirefilter keeps packets in order, so a late packet also holds back the ones behind it.
// Loss and outages are nftables drop rules in the input hook of both namespaces, so the sender
// sees no error, as on a real wire. Each figure applies to each direction.
//
// create() must run before the process starts any thread: it forks a guard process that
// removes the namespaces and stops the vde processes once this process ends in any way
// (normal end, crash, signal). Needs root. Tap names avoid the prefixes libnice ignores.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "impaired_process.h"
#include "support/private_network.h"

namespace duetline::bench {

// Round trips of small UDP datagrams from the host side to an echo on the joiner side.
struct ProbeResult {
    int sent = 0;
    std::vector<double> rttMs;  // of those answered
};

class ImpairedLink {
public:
    static constexpr const char* kHostAddress = "10.79.0.1";
    static constexpr const char* kJoinerAddress = "10.79.0.2";

    // Empty, with the reason in `whyNot`, when anything is missing; what was made is undone.
    static std::unique_ptr<ImpairedLink> create(std::string& whyNot) {
        std::unique_ptr<ImpairedLink> link(new ImpairedLink());
        whyNot = link->setUp();
        if (!whyNot.empty()) {
            return nullptr;
        }
        return link;
    }

    ImpairedLink(const ImpairedLink&) = delete;
    ImpairedLink& operator=(const ImpairedLink&) = delete;
    ~ImpairedLink() { tearDown(); }

    int hostNamespace() const { return host_.fd; }
    int joinerNamespace() const { return joiner_.fd; }

    // Extra one-way delay in both directions, uniformly spread over delay +- jitter.
    bool setDelay(int delayMs, int jitterMs) {
        std::string command = "delay " + std::to_string(delayMs);
        if (jitterMs > 0) {
            command += "+" + std::to_string(jitterMs) + "U";
        }
        return writeAll(wirefilterInput_, command + "\n");
    }

    // Drops `percent` of the packets arriving on each side; 0 removes the rule.
    bool setLoss(int percent) {
        return setDropRule(
            percent > 0 ? "numgen random mod 100 < " + std::to_string(percent) + " drop" : "");
    }

    // Drops everything arriving on each side while on.
    bool setOutage(bool on) { return setDropRule(on ? "drop" : ""); }

    bool clear() { return setDelay(0, 0) && setDropRule(""); }

    // `count` probes sent `spacing` apart without waiting for answers, then `wait` for the
    // last ones; an answer counts once, however late.
    ProbeResult probe(int count, std::chrono::milliseconds spacing,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(1000)) {
        using Clock = std::chrono::steady_clock;
        ProbeResult result;
        const int echo = udpSocketIn(joiner_.fd, kProbePort);
        const int sender = udpSocketIn(host_.fd, 0);
        if (echo < 0 || sender < 0) {
            closeAll({echo, sender});
            return result;
        }
        std::atomic<bool> stop{false};
        std::thread echoer([&] {
            char buffer[64];
            while (!stop.load()) {
                pollfd fd{echo, POLLIN, 0};
                if (poll(&fd, 1, 20) <= 0) {
                    continue;
                }
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = recvfrom(echo, buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
                if (n > 0) {
                    sendto(echo, buffer, static_cast<size_t>(n), 0,
                           reinterpret_cast<sockaddr*>(&from), length);
                }
            }
        });
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kProbePort);
        inet_pton(AF_INET, kJoinerAddress, &to.sin_addr);
        std::vector<Clock::time_point> sentAt(static_cast<size_t>(count));
        std::vector<bool> answered(static_cast<size_t>(count), false);
        const Clock::time_point start = Clock::now();
        const Clock::time_point last = start + spacing * count + wait;
        uint32_t next = 0;
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (next < static_cast<uint32_t>(count) && now >= start + spacing * next) {
                sentAt[next] = now;
                sendto(sender, &next, sizeof next, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                ++next;
                ++result.sent;
                continue;
            }
            if (now >= last) {
                break;
            }
            const Clock::time_point until =
                next < static_cast<uint32_t>(count) ? start + spacing * next : last;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
            pollfd fd{sender, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) {
                continue;
            }
            uint32_t answer = 0;
            if (recv(sender, &answer, sizeof answer, 0) == sizeof answer && answer < next &&
                !answered[answer]) {
                answered[answer] = true;
                result.rttMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sentAt[answer])
                        .count());
            }
        }
        stop = true;
        echoer.join();
        closeAll({echo, sender});
        return result;
    }

private:
    static constexpr uint16_t kProbePort = 9079;

    struct Namespace {
        std::string name;
        int fd = -1;
    };

    ImpairedLink() = default;

    static int udpSocketIn(int namespaceFd, uint16_t port) {
        NamespaceScope scope(namespaceFd);
        if (!scope.ok()) {
            return -1;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closeAll({fd});
            return -1;
        }
        return fd;
    }

    // A namespace that did not exist before and holds nothing but its loopback.
    std::string makeNamespace(const std::string& name, Namespace& made) {
        if (!runIn(-1, {"/usr/sbin/ip", "netns", "add", name})) {
            return "cannot create network namespace " + name + " (it may exist already)";
        }
        guard_.networkNamespace(name);
        made.name = name;
        made.fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat mine {};
        struct stat theirs {};
        if (made.fd < 0 || fstat(made.fd, &theirs) != 0 || stat("/proc/self/ns/net", &mine) != 0 ||
            mine.st_ino == theirs.st_ino) {
            return "namespace " + name + " is not a new one";
        }
        NamespaceScope scope(made.fd);
        if (!scope.ok() || !test::detail::onlyLoopbackPresent()) {
            return "namespace " + name + " is not new: it holds more than lo";
        }
        return {};
    }

    // Waits for an interface a vde process makes to show up in the namespace.
    static bool waitForInterface(int namespaceFd, const std::string& name) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            {
                NamespaceScope scope(namespaceFd);
                if (scope.ok() && if_nametoindex(name.c_str()) != 0) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t startVde(int namespaceFd, const std::vector<std::string>& argv, const char* comm,
                   int& inputFd) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return -1;
        }
        const pid_t pid = spawnIn(namespaceFd, argv, pipeFds[0], folder_ + "/vde.log");
        ::close(pipeFds[0]);
        inputFd = pipeFds[1];
        if (pid > 0) {
            guard_.process(pid, comm);
        }
        return pid;
    }

    std::string setUp() {
        if (!guard_.start()) {
            return "cannot start the cleanup guard";
        }
        char pattern[] = "/tmp/duetline-impaired.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return "cannot make a scratch folder";
        }
        folder_ = pattern;
        guard_.folder(folder_);
        const std::string prefix = "duetimp" + std::to_string(getpid());
        std::string failure = makeNamespace(prefix + "a", host_);
        if (failure.empty()) {
            failure = makeNamespace(prefix + "b", joiner_);
        }
        if (!failure.empty()) {
            return failure;
        }
        // Both consoles read commands from stdin and end when it closes.
        switchPid_ = startVde(
            host_.fd,
            {"/usr/bin/vde_switch", "--hub", "--tap", "dtapA", "--sock", folder_ + "/switch"},
            "vde_switch", switchInput_);
        if (switchPid_ <= 0 || !waitForInterface(host_.fd, "dtapA")) {
            return "vde_switch did not start (see " + folder_ + "/vde.log)";
        }
        wirefilterPid_ =
            startVde(joiner_.fd, {"/usr/bin/wirefilter", "-v", folder_ + "/switch:tap://dtapB"},
                     "wirefilter", wirefilterInput_);
        if (wirefilterPid_ <= 0 || !waitForInterface(joiner_.fd, "dtapB")) {
            return "wirefilter did not start (see " + folder_ + "/vde.log)";
        }
        const bool configured =
            runIn(host_.fd, {"/usr/sbin/ip", "link", "set", "lo", "up"}) &&
            runIn(host_.fd, {"/usr/sbin/ip", "addr", "add", std::string(kHostAddress) + "/24",
                             "dev", "dtapA"}) &&
            runIn(host_.fd, {"/usr/sbin/ip", "link", "set", "dtapA", "up"}) &&
            runIn(joiner_.fd, {"/usr/sbin/ip", "link", "set", "lo", "up"}) &&
            runIn(joiner_.fd, {"/usr/sbin/ip", "addr", "add", std::string(kJoinerAddress) + "/24",
                               "dev", "dtapB"}) &&
            runIn(joiner_.fd, {"/usr/sbin/ip", "link", "set", "dtapB", "up"});
        if (!configured) {
            return "cannot configure the tap interfaces";
        }
        return {};
    }

    bool setDropRule(const std::string& rule) {
        bool ok = true;
        for (const auto& [side, tap] : {std::pair{&host_, "dtapA"}, std::pair{&joiner_, "dtapB"}}) {
            // Declaring the table first makes the delete succeed when there is none yet.
            std::string script = "table inet duet_impair\ndelete table inet duet_impair\n";
            if (!rule.empty()) {
                script +=
                    "table inet duet_impair {\n  chain input {\n"
                    "    type filter hook input priority 0; policy accept;\n"
                    "    iifname \"" +
                    std::string(tap) + "\" " + rule + ";\n  }\n}\n";
            }
            ok = runIn(side->fd, {"/usr/sbin/nft", "-f", "-"}, script) && ok;
        }
        return ok;
    }

    static void stopProcess(pid_t& pid, int& input) {
        if (input >= 0) {
            ::close(input);
            input = -1;
        }
        if (pid <= 0) {
            return;
        }
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    void tearDown() {
        stopProcess(wirefilterPid_, wirefilterInput_);
        stopProcess(switchPid_, switchInput_);
        closeAll({host_.fd, joiner_.fd});
        host_.fd = joiner_.fd = -1;
        guard_.finish();
    }

    CleanupGuard guard_;
    std::string folder_;
    Namespace host_;
    Namespace joiner_;
    pid_t switchPid_ = -1;
    int switchInput_ = -1;
    pid_t wirefilterPid_ = -1;
    int wirefilterInput_ = -1;
};

}  // namespace duetline::bench
