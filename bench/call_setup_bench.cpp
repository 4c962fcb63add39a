// How long a call takes to set up, and how long "End call" takes at every moment of it. Three
// parts, all inside private network namespaces with no ICE server unless named:
//  1. later calls of a process: two CallControllers, host and joiner, in this process, 20 calls
//     one after the other, from the joiner's startCall to "Connected" on each side;
//  2. the first call of a process: a host and a joiner call_peer_tool, each a fresh process in
//     a namespace of its own (two_hosts.h), 20 pairs; "Host call" to listening, and Join to
//     "Connected" on both sides; then a second call in the same two processes, side by side;
//     and 10 more pairs whose first call starts 1 s after the processes are ready;
//  3. "End call" pressed at each phase of set-up and of a call, on either side, towards a host
//     that drops packets or a STUN server nobody holds, in fresh processes; the time is the
//     tool's own measure of endCall().
// Figures are medians and maxima. Needs root (for the namespaces); run it with a sound server
// (scripts/test-services.sh, start_sound) so every side opens real devices.
//   call_setup_bench [N [TEXT]]: N repeats per phase of part 3 (default 10); with TEXT, only the
//   phases of part 3 whose name contains it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "call/call_controller.h"
#include "call/call_state.h"
#include "call/two_hosts.h"
#include "call/websocket_stub.h"
#include "support/private_network.h"

namespace {

using namespace std::chrono_literals;
using duetline::CallController;
using duetline::CallState;
using duetline::bench::Clock;
using duetline::bench::maximum;
using duetline::bench::median;
using duetline::bench::millisecondsBetween;
using duetline::test::CallPeer;
using duetline::test::kHostAddress;
using duetline::test::kSignalingPort;
using duetline::test::kSilentAddress;
using duetline::test::LinkCut;
using duetline::test::TwoHosts;
using duetline::test::WebSocketStub;

constexpr uint16_t kPort = 8080;
constexpr int kCalls = 20;
constexpr int kDefaultEndRepeats = 10;
constexpr auto kListenLimit = 10s;
constexpr auto kConnectLimit = 20s;
constexpr auto kEndLimit = 20s;

// True once something accepts TCP connections on the address and port.
bool listening(const char* host, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

void printFigures(const char* what, const std::vector<double>& ms) {
    std::printf("  %-58s median %7.1f ms   max %7.1f ms   (n=%zu)\n", what, median(ms), maximum(ms),
                ms.size());
}

// Runs code inside another process's network namespace; the sockets it opens stay there. The
// host's namespace is wired only to the joiner's, so probes and stubs are placed with this.
class NamespaceVisit {
public:
    explicit NamespaceVisit(pid_t inside)
        : own_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          theirs_(::open(("/proc/" + std::to_string(inside) + "/ns/net").c_str(),
                         O_RDONLY | O_CLOEXEC)) {}
    ~NamespaceVisit() {
        for (const int fd : {own_, theirs_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    NamespaceVisit(const NamespaceVisit&) = delete;
    NamespaceVisit& operator=(const NamespaceVisit&) = delete;

    bool run(const std::function<void()>& work) const {
        if (own_ < 0 || theirs_ < 0 || ::setns(theirs_, CLONE_NEWNET) != 0) {
            return false;
        }
        work();
        if (::setns(own_, CLONE_NEWNET) != 0) {
            std::abort();  // never go on outside the bench's own namespace
        }
        return true;
    }

private:
    int own_;
    int theirs_;
};

// Drops UDP in and out of one peer's namespace (ICE and DTLS), leaving signaling over TCP.
class UdpDrop {
public:
    explicit UdpDrop(const CallPeer& side) : side_(side) {
        active_ = side_.inNetwork(
            "nft 'add table inet duetudp; "
            "add chain inet duetudp in { type filter hook input priority 0; policy accept; }; "
            "add chain inet duetudp out { type filter hook output priority 0; policy accept; }; "
            "add rule inet duetudp in meta l4proto udp drop; "
            "add rule inet duetudp out meta l4proto udp drop'");
    }
    ~UdpDrop() {
        if (active_) {
            side_.inNetwork("nft delete table inet duetudp");
        }
    }
    UdpDrop(const UdpDrop&) = delete;
    UdpDrop& operator=(const UdpDrop&) = delete;
    bool active() const { return active_; }

private:
    const CallPeer& side_;
    bool active_ = false;
};

// Part 1: later calls of one process.
int laterCallsInOneProcess() {
    CallController host;
    CallController joiner;
    for (CallController* controller : {&host, &joiner}) {
        controller->config.stun.clear();  // no ICE servers: nothing leaves the namespace
        controller->config.signaling_port = kPort;
    }
    const std::string privateHost = duetline::test::privateAddress();
    const std::string hostAddress = privateHost + ":" + std::to_string(kPort);
    std::printf("part 1: %d calls in this process, host listens on %s, no ICE servers\n", kCalls,
                hostAddress.c_str());

    std::vector<double> hostListening, joinerConnected, hostConnected, ending;
    int failures = 0;
    for (int call = 0; call < kCalls; ++call) {
        const auto hostStart = Clock::now();
        host.startCall(true, "0.0.0.0");
        bool ready = false;
        while (!ready && Clock::now() - hostStart < kListenLimit &&
               host.status.state.load() != CallState::CallLost) {
            ready = listening(privateHost.c_str(), kPort);
            if (!ready) {
                std::this_thread::sleep_for(1ms);
            }
        }
        const auto hostReady = Clock::now();
        std::optional<double> joinerMs;
        std::optional<double> hostMs;
        if (ready) {
            hostListening.push_back(millisecondsBetween(hostStart, hostReady));
            const auto joinStart = Clock::now();
            joiner.startCall(false, hostAddress);
            while ((!joinerMs || !hostMs) && Clock::now() - joinStart < kConnectLimit) {
                const auto now = Clock::now();
                if (!joinerMs && joiner.status.state.load() == CallState::Connected) {
                    joinerMs = millisecondsBetween(joinStart, now);
                }
                if (!hostMs && host.status.state.load() == CallState::Connected) {
                    hostMs = millisecondsBetween(joinStart, now);
                }
                if (joiner.status.state.load() == CallState::CallLost ||
                    host.status.state.load() == CallState::CallLost) {
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        if (joinerMs && hostMs) {
            joinerConnected.push_back(*joinerMs);
            hostConnected.push_back(*hostMs);
            std::printf(
                "call %2d: host listening after %6.1f ms; Connected on the joiner after "
                "%6.1f ms, on the host after %6.1f ms\n",
                call + 1, millisecondsBetween(hostStart, hostReady), *joinerMs, *hostMs);
        } else {
            ++failures;
            std::printf("call %2d: failed: host %s \"%s\", joiner %s \"%s\"%s\n", call + 1,
                        duetline::callStateText(host.status.state.load()),
                        host.status.errorText.load().c_str(),
                        duetline::callStateText(joiner.status.state.load()),
                        joiner.status.errorText.load().c_str(),
                        ready ? "" : " (host never listened)");
        }
        const auto endStart = Clock::now();
        joiner.endCall();
        host.endCall();
        ending.push_back(millisecondsBetween(endStart, Clock::now()));
    }

    std::printf("part 1 summary, later calls of a process (%d of %d failed):\n", failures, kCalls);
    printFigures("host startCall to listening", hostListening);
    printFigures("joiner startCall to Connected on the joiner", joinerConnected);
    printFigures("joiner startCall to Connected on the host", hostConnected);
    printFigures("endCall on both sides, one after the other", ending);
    host.shutdown();
    joiner.shutdown();
    return failures;
}

struct SetupFigures {
    std::vector<double> listening;
    std::vector<double> joinerConnected;
    std::vector<double> hostConnected;
    int failures = 0;
};

// Presses "End call" on one tool; the milliseconds endCall() took by the tool's own clock.
std::optional<double> pressEnd(TwoHosts& net, CallPeer& side) {
    const Clock::time_point pressed = Clock::now();
    if (!side.send("end")) {
        return std::nullopt;
    }
    net.pumpUntil([&] { return !side.linesStarting("ended ", pressed).empty() || !side.alive(); },
                  kEndLimit);
    const std::vector<duetline::test::ToolLine> ended = side.linesStarting("ended ", pressed);
    if (ended.empty()) {
        return std::nullopt;
    }
    return std::strtod(ended[0].text.c_str() + 6, nullptr);
}

// "Host call" until the host's endpoint accepts connections (probed from the joiner's side);
// the milliseconds it took.
std::optional<double> startHost(TwoHosts& net, const NamespaceVisit& joinerSide) {
    const Clock::time_point start = Clock::now();
    if (!net.host.send("start")) {
        return std::nullopt;
    }
    while (Clock::now() - start < kListenLimit) {
        bool ready = false;
        joinerSide.run([&] { ready = listening(kHostAddress, kSignalingPort); });
        if (ready) {
            return millisecondsBetween(start, Clock::now());
        }
        net.pumpFor(1ms);
    }
    return std::nullopt;
}

// One whole call between the two tools, then "End call" on both.
void timeOneCall(TwoHosts& net, const NamespaceVisit& joinerSide, SetupFigures& figures,
                 const char* label) {
    const std::optional<double> listenMs = startHost(net, joinerSide);
    if (!listenMs) {
        ++figures.failures;
        std::printf("  %s: the host never listened\n%s\n", label, net.transcripts().c_str());
        return;
    }
    const Clock::time_point joinStart = Clock::now();
    net.joiner.send("start");
    const bool connected = net.pumpUntil(
        [&] {
            return net.host.find("state Connected", joinStart) &&
                   net.joiner.find("state Connected", joinStart);
        },
        kConnectLimit);
    if (!connected) {
        ++figures.failures;
        std::printf("  %s: failed\n%s\n", label, net.transcripts().c_str());
    } else {
        const double joinerMs =
            millisecondsBetween(joinStart, net.joiner.find("state Connected", joinStart)->at);
        const double hostMs =
            millisecondsBetween(joinStart, net.host.find("state Connected", joinStart)->at);
        figures.listening.push_back(*listenMs);
        figures.joinerConnected.push_back(joinerMs);
        figures.hostConnected.push_back(hostMs);
        std::printf(
            "  %s: host listening after %6.1f ms; Connected on the joiner after %6.1f ms, on "
            "the host after %6.1f ms\n",
            label, *listenMs, joinerMs, hostMs);
    }
    pressEnd(net, net.joiner);
    pressEnd(net, net.host);
}

// Part 2: the first call of a process, and a second one in the same processes beside it.
int firstCallsOfFreshProcesses() {
    std::printf(
        "part 2: %d pairs of fresh call_peer_tool processes, each in a namespace of its own "
        "(host %s), no ICE servers; first and second call of each pair\n",
        kCalls, kHostAddress);
    SetupFigures first;
    SetupFigures second;
    for (int pair = 0; pair < kCalls; ++pair) {
        TwoHosts net({"-", "1"}, {"-", "1"});
        if (!net.ready()) {
            std::printf("  pair %2d: could not build the two namespaces\n", pair + 1);
            ++first.failures;
            continue;
        }
        const NamespaceVisit joinerSide(net.joiner.pid());
        const std::string firstLabel = "pair " + std::to_string(pair + 1) + ", first call ";
        const std::string secondLabel = "pair " + std::to_string(pair + 1) + ", second call";
        timeOneCall(net, joinerSide, first, firstLabel.c_str());
        timeOneCall(net, joinerSide, second, secondLabel.c_str());
    }
    // A user reads the window for a moment before the first click: the same first call, a
    // second after the processes were ready, while their warm-up has had time to finish.
    SetupFigures paused;
    for (int pair = 0; pair < kCalls / 2; ++pair) {
        TwoHosts net({"-", "1"}, {"-", "1"});
        if (!net.ready()) {
            ++paused.failures;
            continue;
        }
        const NamespaceVisit joinerSide(net.joiner.pid());
        net.pumpFor(1000ms);
        const std::string label = "pair " + std::to_string(pair + 1) + ", first call 1 s in";
        timeOneCall(net, joinerSide, paused, label.c_str());
    }
    std::printf("part 2 summary (%d first, %d second and %d paused first calls failed):\n",
                first.failures, second.failures, paused.failures);
    printFigures("first call: Host call to listening", first.listening);
    printFigures("first call: Join to Connected on the joiner", first.joinerConnected);
    printFigures("first call: Join to Connected on the host", first.hostConnected);
    printFigures("second call: Host call to listening", second.listening);
    printFigures("second call: Join to Connected on the joiner", second.joinerConnected);
    printFigures("second call: Join to Connected on the host", second.hostConnected);
    printFigures("first call 1 s after start: Host call to listening", paused.listening);
    printFigures("first call 1 s after start: Join to Connected, joiner", paused.joinerConnected);
    printFigures("first call 1 s after start: Join to Connected, host", paused.hostConnected);
    return first.failures + second.failures + paused.failures;
}

enum class Ender { Host, Joiner };

// What keeps a set-up in its phase, held until "End call" has been measured.
struct Faults {
    std::unique_ptr<LinkCut> cut;
    std::unique_ptr<UdpDrop> udpDrop;
    std::optional<WebSocketStub> stub;
};

// A moment of set-up or of a call at which "End call" is pressed, and how it is reached.
struct EndCase {
    const char* name;
    Ender ender;
    bool hostSilentStun;
    bool joinerSilentStun;
    // Reaches the moment in a fresh pair; false when it could not.
    std::function<bool(TwoHosts&, const NamespaceVisit&, Faults&)> reach;
};

bool awaitLine(TwoHosts& net, CallPeer& side, const char* text, Clock::time_point since) {
    return net.await(side, text, since, 20s).has_value();
}

std::vector<EndCase> endCases() {
    // The first peer link of a process takes a few hundred milliseconds to make (GStreamer's
    // start-up and plugins), and no stop cuts that short: the phases after it wait it out.
    const auto joinerSignaling = [](TwoHosts& net, std::chrono::milliseconds pause) {
        const Clock::time_point since = Clock::now();
        net.joiner.send("start");
        const bool reached = awaitLine(net, net.joiner, "state Signaling...", since);
        net.pumpFor(pause);
        return reached;
    };
    const auto connected = [](TwoHosts& net) {
        const bool reached = net.connect();
        net.pumpFor(500ms);
        return reached;
    };
    return {
        {"joiner: just after Join (making its first peer link)", Ender::Joiner, false, false,
         [=](TwoHosts& net, const NamespaceVisit&, Faults&) { return joinerSignaling(net, 20ms); }},
        {"joiner: connecting to a host that drops packets", Ender::Joiner, false, false,
         [=](TwoHosts& net, const NamespaceVisit&, Faults& faults) {
             faults.cut = std::make_unique<LinkCut>(net.host);
             return faults.cut->active() && joinerSignaling(net, 1500ms);
         }},
        {"joiner: waiting for an offer that never comes", Ender::Joiner, false, false,
         [=](TwoHosts& net, const NamespaceVisit&, Faults& faults) {
             // In the host's namespace, where the joiner dials; the host tool stays idle.
             NamespaceVisit hostSide(net.host.pid());
             hostSide.run([&faults] {
                 faults.stub.emplace(kHostAddress, kSignalingPort,
                                     WebSocketStub::Behaviour::NeverAnswer);
             });
             if (!faults.stub || !joinerSignaling(net, 0ms)) {
                 return false;
             }
             // Once the hello has arrived the joiner is waiting for the offer.
             net.pumpUntil([&] { return faults.stub->messagesReceived() > 0; }, 10s);
             net.pumpFor(100ms);
             return faults.stub->messagesReceived() > 0;
         }},
        {"joiner: gathering (STUN server nobody holds)", Ender::Joiner, false, true,
         [](TwoHosts& net, const NamespaceVisit& visit, Faults&) {
             const Clock::time_point since = Clock::now();
             if (!startHost(net, visit) || !net.joiner.send("start")) {
                 return false;
             }
             const bool reached = awaitLine(net, net.joiner, "state Connecting...", since);
             net.pumpFor(1000ms);  // past the certificate, into the 5 s of gathering
             return reached;
         }},
        {"joiner: ICE and DTLS connecting (UDP dropped)", Ender::Joiner, false, false,
         [](TwoHosts& net, const NamespaceVisit& visit, Faults& faults) {
             faults.udpDrop = std::make_unique<UdpDrop>(net.host);
             const Clock::time_point since = Clock::now();
             if (!faults.udpDrop->active() || !startHost(net, visit) || !net.joiner.send("start")) {
                 return false;
             }
             const bool reached = awaitLine(net, net.joiner, "state Connecting...", since);
             net.pumpFor(1000ms);
             return reached;
         }},
        {"joiner: in a call", Ender::Joiner, false, false,
         [=](TwoHosts& net, const NamespaceVisit&, Faults&) { return connected(net); }},
        {"joiner: in a call, host cut off 300 ms before", Ender::Joiner, false, false,
         [=](TwoHosts& net, const NamespaceVisit&, Faults& faults) {
             if (!connected(net)) {
                 return false;
             }
             faults.cut = std::make_unique<LinkCut>(net.host);
             net.pumpFor(300ms);
             return faults.cut->active();
         }},
        {"host: just after Host call (making its first peer link)", Ender::Host, false, false,
         [](TwoHosts& net, const NamespaceVisit&, Faults&) {
             const Clock::time_point since = Clock::now();
             net.host.send("start");
             const bool reached = awaitLine(net, net.host, "state Signaling...", since);
             net.pumpFor(20ms);
             return reached;
         }},
        {"host: preparing its offer, gathering (silent STUN)", Ender::Host, true, false,
         [](TwoHosts& net, const NamespaceVisit&, Faults&) {
             const Clock::time_point since = Clock::now();
             net.host.send("start");
             const bool reached = awaitLine(net, net.host, "state Signaling...", since);
             net.pumpFor(1000ms);
             return reached;
         }},
        {"host: listening, no joiner yet", Ender::Host, false, false,
         [](TwoHosts& net, const NamespaceVisit& visit, Faults&) {
             return startHost(net, visit).has_value();
         }},
        {"host: ICE and DTLS connecting (UDP dropped)", Ender::Host, false, false,
         [](TwoHosts& net, const NamespaceVisit& visit, Faults& faults) {
             faults.udpDrop = std::make_unique<UdpDrop>(net.host);
             const Clock::time_point since = Clock::now();
             if (!faults.udpDrop->active() || !startHost(net, visit) || !net.joiner.send("start")) {
                 return false;
             }
             const bool reached = awaitLine(net, net.host, "state Connecting...", since);
             net.pumpFor(500ms);
             return reached;
         }},
        {"host: in a call", Ender::Host, false, false,
         [=](TwoHosts& net, const NamespaceVisit&, Faults&) { return connected(net); }},
        {"host: in a call, joiner cut off 300 ms before", Ender::Host, false, false,
         [=](TwoHosts& net, const NamespaceVisit&, Faults& faults) {
             if (!connected(net)) {
                 return false;
             }
             faults.cut = std::make_unique<LinkCut>(net.joiner);
             net.pumpFor(300ms);
             return faults.cut->active();
         }},
    };
}

// Part 3: "End call" at each phase, in fresh processes.
int endCallAtEveryPhase(int repeats, const std::string& only) {
    const std::string silentStun = std::string("stun://") + kSilentAddress + ":3478";
    std::printf(
        "part 3: \"End call\" at each phase, %d fresh pairs per phase (STUN, where named, at "
        "%s, which nobody holds)\n",
        repeats, silentStun.c_str());
    int failures = 0;
    std::vector<std::pair<std::string, std::vector<double>>> rows;
    for (const EndCase& endCase : endCases()) {
        if (std::string(endCase.name).find(only) == std::string::npos) {
            continue;
        }
        std::vector<double> took;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            std::optional<double> ms;
            {
                TwoHosts net({endCase.hostSilentStun ? silentStun : "-", "1"},
                             {endCase.joinerSilentStun ? silentStun : "-", "1"});
                if (net.ready()) {
                    const NamespaceVisit joinerSide(net.joiner.pid());
                    Faults faults;  // released before the pair's processes go
                    if (endCase.reach(net, joinerSide, faults)) {
                        ms = pressEnd(net, endCase.ender == Ender::Host ? net.host : net.joiner);
                    }
                    if (!ms) {
                        std::printf("  %s: repeat %d failed\n%s\n", endCase.name, repeat + 1,
                                    net.transcripts().c_str());
                    }
                }
            }
            if (ms) {
                took.push_back(*ms);
            } else {
                ++failures;
            }
        }
        printFigures(endCase.name, took);
        rows.emplace_back(endCase.name, took);
    }
    std::printf("part 3 summary, endCall() by the tool's clock (%d repeats failed):\n", failures);
    for (const auto& [name, took] : rows) {
        printFigures(name.c_str(), took);
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    // Figures appear as they are measured, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: only threads started afterwards share the namespace.
    if (!duetline::test::enterPrivateNetwork()) {
        std::printf("call_setup_bench: needs a private network namespace (run as root)\n");
        return 1;
    }
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultEndRepeats;
    // With a second argument only the phases of part 3 whose name contains it run.
    const std::string only = argc > 2 ? argv[2] : "";
    const std::string tool = std::string(DUETLINE_TOOLS_DIR) + "/call_peer_tool";
    if (::access(tool.c_str(), X_OK) != 0) {
        std::printf("call_setup_bench: %s is missing (build the call_peer_tool target)\n",
                    tool.c_str());
        return 1;
    }
    int failures = 0;
    if (only.empty()) {
        failures += laterCallsInOneProcess();
        failures += firstCallsOfFreshProcesses();
    }
    failures += endCallAtEveryPhase(repeats, only);
    return failures == 0 ? 0 : 1;
}
