#pragma once
// The internet's shape in network namespaces, for calls between a host and a joiner that each
// sit behind a home router, with the STUN and TURN server and the name server out on the
// internet:
//
//   host 192.168.10.2 --- router-H ----+                     +---- router-J --- joiner 192.168.20.2
//   (same-LAN joiner     LAN .10.1     |                     |     LAN .20.1
//    192.168.10.3)       WAN 203.0.113.2  "internet" bridge   WAN 203.0.113.3
//                                      +----- duetNet -------+
//                          203.0.113.10  coturn: STUN and TURN over UDP and TCP, port 3478
//                          203.0.113.53  dns_responder.py, "stun.duet.test" -> 203.0.113.10
//                          203.0.113.11  drops everything: a server (or resolver) that is down
//
// Every address here exists only inside these namespaces; the internet forwards nothing, so a
// packet for a LAN address or any other address dies in it, as a private address does on the
// real internet. Each router masquerades its LAN behind its WAN address, either "cone" (plain
// masquerade: one outside port per inside port, whatever the destination) or "symmetric"
// (`random,fully-random`: a fresh random port per destination), drops whatever arrives on its
// WAN side unasked, like a home router's firewall, and router-H forwards the host's signaling
// port (with hairpin, so a LAN machine can use the WAN address too).
//
// The host and the joiner are call_peer_tool processes (two_hosts.h's CallPeer) in fresh
// namespaces, wired to their router's LAN for one call and thrown away after it; each takes a
// settings file as the program reads its config.json and a resolver file of its own (the file
// system is shared, so each gets it in a mount namespace of its own). The namespaces of the
// internet and the routers are held by small processes that end with the test: every process
// started here is killed when its owner goes away, and dies with the test process as well.
// Needs root, /usr/bin/turnserver (coturn), nft and /usr/bin/python3.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/two_hosts.h"
#include "config/config_loader.h"
#include "peer/child_process.h"
#include "peer/ice_servers.h"
#include "support/private_network.h"

namespace duetline::test::nat {

using namespace std::chrono_literals;

inline constexpr const char* kGatewayAddress = "203.0.113.1";
inline constexpr const char* kServerAddress = "203.0.113.10";
inline constexpr const char* kSilentAddress = "203.0.113.11";
inline constexpr const char* kNameServerAddress = "203.0.113.53";
inline constexpr const char* kHostRouterWan = "203.0.113.2";
inline constexpr const char* kJoinerRouterWan = "203.0.113.3";
inline constexpr const char* kHostLanGateway = "192.168.10.1";
inline constexpr const char* kHostLanAddress = "192.168.10.2";
inline constexpr const char* kSameLanJoinerAddress = "192.168.10.3";
inline constexpr const char* kJoinerLanGateway = "192.168.20.1";
inline constexpr const char* kJoinerLanAddress = "192.168.20.2";
// The lab's one name, answered by its name server only.
inline constexpr const char* kServerName = "stun.duet.test";
inline constexpr int kServerPort = 3478;
inline constexpr const char* kTurnUser = "duet";
inline constexpr const char* kTurnPassword = "lab-relay";
inline constexpr const char* kTurnServer = "/usr/bin/turnserver";
inline constexpr const char* kLabPython = "/usr/bin/python3";

enum class Router { Cone, Symmetric };
enum class Stun { None, ByAddress, ByName };
enum class Turn { None, Udp, UdpSilent, TcpSilent };

inline const char* routerName(Router router) {
    return router == Router::Cone ? "cone" : "symmetric";
}

// The settings file both sides of a call read: the ICE servers, the rest left at the defaults.
// An empty STUN entry is how the file says "none" (an empty list would mean the default server).
inline std::string settingsJson(Stun stun, Turn turn) {
    const std::string port = std::to_string(kServerPort);
    std::string stunList = "\"\"";
    if (stun == Stun::ByAddress) {
        stunList = "\"stun:" + std::string(kServerAddress) + ":" + port + "\"";
    } else if (stun == Stun::ByName) {
        stunList = "\"stun:" + std::string(kServerName) + ":" + port + "\"";
    }
    std::string turnUrl;
    if (turn == Turn::Udp) {
        turnUrl = "turn:" + std::string(kServerAddress) + ":" + port + "?transport=udp";
    } else if (turn == Turn::UdpSilent) {
        turnUrl = "turn:" + std::string(kSilentAddress) + ":" + port + "?transport=udp";
    } else if (turn == Turn::TcpSilent) {
        turnUrl = "turn:" + std::string(kSilentAddress) + ":" + port + "?transport=tcp";
    }
    return "{\n  \"stun\": [" + stunList +
           "],\n  \"turn\": {\"enabled\": " + (turnUrl.empty() ? "false" : "true") +
           ", \"urls\": \"" + turnUrl + "\", \"username\": \"" + kTurnUser +
           "\", \"password\": \"" + kTurnPassword + "\"}\n}\n";
}

// True when every STUN and TURN server the program would take from `file` is one of the lab's:
// the guard against a settings file that falls back to a server out in the world.
inline bool aimsOnlyAtTheLab(const std::string& file) {
    const AppConfig config = loadConfig(file);
    auto inLab = [](const std::string& url) {
        const std::optional<IceServerUrl> parsed = parseIceServerUrl(url);
        return parsed && (parsed->host == kServerAddress || parsed->host == kSilentAddress ||
                          parsed->host == kServerName);
    };
    for (const std::string& entry : config.stun) {
        if (!entry.empty() && !inLab(entry)) {
            return false;
        }
    }
    return !config.turn.enabled || config.turn.urls.empty() || inLab(config.turn.urls);
}

inline std::string nsenterPrefix(pid_t pid) {
    return "nsenter --net=/proc/" + std::to_string(pid) + "/ns/net ";
}

// Not the test's own namespace, and holding nothing but loopback: the guard against wiring a
// namespace that is not brand new.
inline bool freshNamespace(pid_t pid) {
    const std::string own = shellOutput("readlink /proc/self/ns/net");
    const std::string theirs = shellOutput("readlink /proc/" + std::to_string(pid) + "/ns/net");
    if (own.empty() || theirs.empty() || own == theirs) {
        return false;
    }
    const std::string links = shellOutput(nsenterPrefix(pid) + "ip -o link show 2>/dev/null");
    return std::count(links.begin(), links.end(), '\n') == 1 &&
           links.find(": lo:") != std::string::npos;
}

// Runs `work` on this thread inside the network namespace of `pid`; sockets it opens stay
// there. False when the namespace could not be entered.
inline bool insideNamespaceOf(pid_t pid, const std::function<void()>& work) {
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int theirs =
        ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = own >= 0 && theirs >= 0 && ::setns(theirs, CLONE_NEWNET) == 0;
    if (entered) {
        work();
        if (::setns(own, CLONE_NEWNET) != 0) {
            std::abort();  // never go on outside the test's own namespace
        }
    }
    for (const int fd : {own, theirs}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return entered;
}

// A machine of the lab that runs no program of its own (the internet, a router, a probe): a
// fresh network namespace, held by a process that ends when the test does (its stdin closes).
class Machine {
public:
    explicit Machine(std::string name)
        : name_(std::move(name)),
          holder_({"/usr/bin/unshare", "-n", "/bin/sh", "-c", "echo ready; exec cat >/dev/null"}) {
        const std::optional<std::string> first = holder_.readLine(10s);
        ready_ = first && *first == "ready" && freshNamespace(holder_.pid());
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& name() const { return name_; }
    bool ready() const { return ready_; }
    pid_t pid() const { return holder_.pid(); }
    std::string prefix() const { return nsenterPrefix(holder_.pid()); }
    bool run(const std::string& command) const {
        if (ready_ && runShell(prefix() + command + " >/dev/null 2>&1")) {
            return true;
        }
        failed_ += " [" + command + "]";
        return false;
    }
    // The commands that failed in here, for the lab's failure message.
    const std::string& failedCommands() const { return failed_; }
    std::string output(const std::string& command) const {
        return ready_ ? shellOutput(prefix() + command + " 2>/dev/null") : std::string();
    }

private:
    std::string name_;
    ChildProcess holder_;
    bool ready_ = false;
    mutable std::string failed_;
};

// What one lab call showed, times from the moment Join was pressed.
struct CallOutcome {
    bool placed = false;  // both tools ran in their wired namespaces and the host listened
    std::optional<double> joinerConnectedMs;
    std::optional<double> hostConnectedMs;
    std::optional<double> joinerLostMs;
    std::optional<double> hostLostMs;
    std::string joinerError;  // the first error line after Join, without "error "
    std::string hostError;
    std::optional<long> hostFrames;  // audio frames the host played, when asked for
    // With an outage in the plan: whether both sides showed it as an interruption, how long
    // after the network came back the host heard the joiner again, and whether either side
    // left "Connected" on the way.
    bool outageShown = false;
    std::optional<double> resumedMs;
    bool stateChangedInOutage = false;
    std::string transcripts;

    // Join -> Connected on both sides: the call is up when both show it.
    std::optional<double> connectedMs() const {
        if (!joinerConnectedMs || !hostConnectedMs) {
            return std::nullopt;
        }
        return std::max(*joinerConnectedMs, *hostConnectedMs);
    }
};

// Where the joiner sits.
enum class Placement { OwnRouter, HostsLan };

class NatLab {
    // First, so that it exists before anything else of the lab is made.
    std::string scratch_;

public:
    NatLab(Router hostRouter, Router joinerRouter)
        : scratch_("/tmp/duetline-nat-" + std::to_string(getpid()) + "-" +
                   std::to_string(nextLab()++)),
          internet("internet"),
          routerH("router-H"),
          routerJ("router-J") {
        if (!enterPrivateNetwork()) {
            failure_ = "no private network namespace (needs root)";
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(scratch_, error);
        if (!std::filesystem::create_directories(scratch_, error)) {
            failure_ = "cannot make " + scratch_;
            return;
        }
        if (!internet.ready() || !routerH.ready() || !routerJ.ready()) {
            failure_ = "could not make the internet's and the routers' namespaces";
            return;
        }
        if (!wireInternet() ||
            !wireRouter(routerH, "H", kHostRouterWan, kHostLanGateway, "192.168.10.0/24",
                        hostRouter, true) ||
            !wireRouter(routerJ, "J", kJoinerRouterWan, kJoinerLanGateway, "192.168.20.0/24",
                        joinerRouter, false)) {
            failure_ = "could not wire the internet and the routers:" + internet.failedCommands() +
                       routerH.failedCommands() + routerJ.failedCommands() + failedCommands_;
            return;
        }
        if (!writeFile("resolv-lab.conf", "nameserver " + std::string(kNameServerAddress) + "\n") ||
            !writeFile("resolv-silent.conf", "nameserver " + std::string(kSilentAddress) + "\n")) {
            failure_ = "cannot write the resolver files";
            return;
        }
        if (!startNameServer() || !startTurnServer()) {
            return;
        }
        ready_ = true;
    }

    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    ~NatLab() {
        nameServer_.reset();
        turnServer_.reset();
        std::error_code error;
        std::filesystem::remove_all(scratch_, error);
    }

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    const std::string& scratch() const { return scratch_; }

    // The settings file for both sides of a call, checked to name only lab servers.
    std::optional<std::string> settingsFile(Stun stun, Turn turn) {
        const std::string name = "settings-" + std::to_string(static_cast<int>(stun)) + "-" +
                                 std::to_string(static_cast<int>(turn)) + ".json";
        if (!writeFile(name, settingsJson(stun, turn)) ||
            !aimsOnlyAtTheLab(scratch_ + "/" + name)) {
            return std::nullopt;
        }
        return scratch_ + "/" + name;
    }

    std::string resolverFile(bool silent) const {
        return scratch_ + (silent ? "/resolv-silent.conf" : "/resolv-lab.conf");
    }

    // The questions the name server was asked so far, "NAME TYPE" each.
    std::vector<std::string> nameQueries() {
        readNameServer(std::chrono::milliseconds(2));
        return queries_;
    }

    // A host call_peer_tool on router-H's LAN, listening on kSignalingPort; empty on failure.
    std::unique_ptr<CallPeer> placeHost(const std::string& settings, const std::string& resolver,
                                        int pollMs) {
        auto host = std::make_unique<CallPeer>(
            "host",
            std::vector<std::string>{"--config", settings, "--resolv-conf", resolver, "host",
                                     std::to_string(kSignalingPort), "-", std::to_string(pollMs)});
        if (!host->ready() ||
            !wireLan(host->pid(), "duetH", routerH, "H", kHostLanAddress, kHostLanGateway)) {
            return nullptr;
        }
        return host;
    }

    // A joiner call_peer_tool behind router-J, or beside the host; it joins the host's
    // signaling port at router-H's WAN address, or at the host's own on the same LAN.
    std::unique_ptr<CallPeer> placeJoiner(Placement placement, const std::string& settings,
                                          const std::string& resolver, int pollMs) {
        const bool sameLan = placement == Placement::HostsLan;
        const std::string target = std::string(sameLan ? kHostLanAddress : kHostRouterWan) + ":" +
                                   std::to_string(kSignalingPort);
        auto joiner = std::make_unique<CallPeer>(
            "joiner", std::vector<std::string>{"--config", settings, "--resolv-conf", resolver,
                                               "join", target, "-", std::to_string(pollMs)});
        if (!joiner->ready()) {
            return nullptr;
        }
        const bool wired = sameLan ? wireLan(joiner->pid(), "duetJ", routerH, "H",
                                             kSameLanJoinerAddress, kHostLanGateway)
                                   : wireLan(joiner->pid(), "duetJ", routerJ, "J",
                                             kJoinerLanAddress, kJoinerLanGateway);
        return wired ? std::move(joiner) : nullptr;
    }

    // A bare machine behind router-J (or router-H), for checks of the routers themselves.
    std::unique_ptr<Machine> placeMachine(bool behindHostRouter, const char* address) {
        auto machine = std::make_unique<Machine>("probe");
        const bool wired =
            machine->ready() &&
            (behindHostRouter
                 ? wireLan(machine->pid(), "duetP", routerH, "H", address, kHostLanGateway)
                 : wireLan(machine->pid(), "duetP", routerJ, "J", address, kJoinerLanGateway));
        return wired ? std::move(machine) : nullptr;
    }

    Machine internet;
    Machine routerH;
    Machine routerJ;

private:
    static std::atomic<int>& nextLab() {
        static std::atomic<int> count{0};
        return count;
    }

    // A command run here (not inside a machine of the lab); failures are kept for the message.
    bool run(const std::string& command) {
        if (runShell(command + " >/dev/null 2>&1")) {
            return true;
        }
        failedCommands_ += " [" + command + "]";
        return false;
    }

    bool writeFile(const std::string& name, const std::string& text) const {
        std::ofstream file(scratch_ + "/" + name, std::ios::trunc);
        file << text;
        return static_cast<bool>(file);
    }

    // Bridged frames must not run through the namespace's IP filters (the kernel's bridge
    // netfilter hook is on by default wherever the module is loaded).
    static bool bridgeWithoutFilters(const Machine& machine, const std::string& bridge,
                                     const std::string& address) {
        return machine.run("ip link add " + bridge + " type bridge") &&
               machine.run(
                   "sh -c 'f=/proc/sys/net/bridge/bridge-nf-call-iptables; "
                   "[ ! -e $f ] || echo 0 >$f'") &&
               machine.run("ip addr add " + address + "/24 dev " + bridge) &&
               machine.run("ip link set " + bridge + " up");
    }

    bool wireInternet() {
        if (!internet.run("ip link set lo up") ||
            !bridgeWithoutFilters(internet, "duetNet", kGatewayAddress)) {
            return false;
        }
        for (const char* address : {kServerAddress, kSilentAddress, kNameServerAddress}) {
            if (!internet.run("ip addr add " + std::string(address) + "/24 dev duetNet")) {
                return false;
            }
        }
        // The silent address answers ARP but drops every packet: a server that is down, or a
        // resolver that never replies, as seen from anywhere on the internet.
        const std::string silence = scratch_ + "/internet.nft";
        return writeFile("internet.nft", std::string("table inet duetsilent {\n"
                                                     "  chain in {\n"
                                                     "    type filter hook input priority 0;\n"
                                                     "    ip daddr ") +
                                             kSilentAddress + " drop\n  }\n}\n") &&
               internet.run("nft -f " + silence);
    }

    bool wireRouter(const Machine& router, const std::string& side, const char* wanAddress,
                    const char* lanGateway, const char* lanNet, Router kind, bool forwardsHost) {
        const std::string wan = "duetW" + side;
        const std::string lan = "duetL" + side;
        const std::string port = std::to_string(kSignalingPort);
        if (!run("ip link add " + wan + " netns " + std::to_string(router.pid()) +
                 " type veth peer name duetB" + side + " netns " +
                 std::to_string(internet.pid())) ||
            !internet.run("ip link set duetB" + side + " master duetNet up") ||
            !router.run("ip link set lo up") ||
            !router.run("ip addr add " + std::string(wanAddress) + "/24 dev " + wan) ||
            !router.run("ip link set " + wan + " up") ||
            !router.run("ip route add default via " + std::string(kGatewayAddress)) ||
            !bridgeWithoutFilters(router, lan, lanGateway) ||
            !router.run("sysctl -qw net.ipv4.ip_forward=1")) {
            return false;
        }
        std::string rules =
            "table ip duetnat {\n  chain pre {\n"
            "    type nat hook prerouting priority dstnat; policy accept;\n";
        if (forwardsHost) {
            rules += "    ip daddr " + std::string(wanAddress) + " tcp dport " + port +
                     " dnat to " + kHostLanAddress + ":" + port + "\n";
        }
        rules +=
            "  }\n  chain post {\n"
            "    type nat hook postrouting priority srcnat; policy accept;\n"
            "    oifname \"" +
            wan + "\" masquerade" + (kind == Router::Symmetric ? " random,fully-random" : "") +
            "\n";
        if (forwardsHost) {
            // Hairpin: a LAN machine that uses the WAN address gets its answers through here.
            rules += "    ip saddr " + std::string(lanNet) + " ip daddr " + kHostLanAddress +
                     " tcp dport " + port + " masquerade\n";
        }
        // Like a home router's firewall: nothing unasked from the WAN side, except the
        // forwarded port. A dropped packet leaves no connection-tracking entry behind, so an
        // early check from the peer cannot steal the outside port of a later outgoing one.
        rules +=
            "  }\n}\n"
            "table inet duetwall {\n  chain arriving {\n"
            "    type filter hook input priority filter; policy accept;\n"
            "    iifname \"" +
            wan + "\" ct state established,related accept\n    iifname \"" + wan +
            "\" drop\n  }\n  chain through {\n"
            "    type filter hook forward priority filter; policy drop;\n"
            "    ct state established,related accept\n    iifname \"" +
            lan + "\" accept\n    ct status dnat accept\n  }\n}\n";
        const std::string file = "router-" + side + ".nft";
        return writeFile(file, rules) && router.run("nft -f " + scratch_ + "/" + file);
    }

    // One end of a fresh veth pair as `device` in the namespace of `pid`, the other a port of
    // the router's LAN bridge. Ports are numbered, so a port whose namespace is still being
    // torn down after the last call never clashes with the next one's.
    bool wireLan(pid_t pid, const std::string& device, const Machine& router,
                 const std::string& side, const char* address, const char* gateway) {
        const std::string port = "duetP" + side + std::to_string(++ports_);
        const std::string inside = nsenterPrefix(pid);
        return run("ip link add " + device + " netns " + std::to_string(pid) +
                   " type veth peer name " + port + " netns " + std::to_string(router.pid())) &&
               router.run("ip link set " + port + " master duetL" + side + " up") &&
               run(inside + "ip link set lo up") &&
               run(inside + "ip addr add " + address + "/24 dev " + device) &&
               run(inside + "ip link set " + device + " up") &&
               run(inside + "ip route add default via " + gateway);
    }

    // argv run in the internet's namespace, dying with the test process if it dies first.
    std::vector<std::string> onTheInternet(const std::vector<std::string>& argv) const {
        std::vector<std::string> line{"/usr/bin/nsenter",
                                      "--net=/proc/" + std::to_string(internet.pid()) + "/ns/net",
                                      "/usr/bin/setpriv", "--pdeathsig", "KILL"};
        line.insert(line.end(), argv.begin(), argv.end());
        return line;
    }

    bool startNameServer() {
        const std::filesystem::path script =
            std::filesystem::path(__FILE__).parent_path() / "dns_responder.py";
        if (!std::filesystem::exists(script)) {
            failure_ = script.string() + " is missing";
            return false;
        }
        nameServer_ = std::make_unique<ChildProcess>(
            onTheInternet({kLabPython, script.string(), kNameServerAddress,
                           std::string(kServerName) + "=" + kServerAddress}));
        const std::optional<std::string> first = nameServer_->readLine(10s);
        if (!first || *first != "ready") {
            failure_ = "the name server did not start";
            return false;
        }
        return true;
    }

    void readNameServer(std::chrono::milliseconds limit) {
        if (!nameServer_) {
            return;
        }
        for (std::optional<std::string> line = nameServer_->readLine(limit); line;
             line = nameServer_->readLine(std::chrono::milliseconds(2))) {
            if (line->rfind("query ", 0) == 0) {
                queries_.push_back(line->substr(6));
            }
        }
    }

    bool startTurnServer() {
        // STUN and TURN over UDP and TCP on the lab address alone; no TLS, no DTLS, no command
        // line interface, no relaying to multicast peers.
        // Its complaints about protocols this kernel lacks (SCTP) go to a file, not the test's
        // output.
        turnServer_ = std::make_unique<ChildProcess>(
            onTheInternet({"/bin/sh",
                           "-c",
                           "exec \"$@\" 2>\"$0\"",
                           scratch_ + "/turn.stderr",
                           kTurnServer,
                           "-n",
                           "--listening-ip=" + std::string(kServerAddress),
                           "--relay-ip=" + std::string(kServerAddress),
                           "--listening-port=" + std::to_string(kServerPort),
                           "--lt-cred-mech",
                           "--realm=duet",
                           "--user=" + std::string(kTurnUser) + ":" + kTurnPassword,
                           "--no-tls",
                           "--no-dtls",
                           "--no-cli",
                           "--no-multicast-peers",
                           "--no-stdout-log",
                           "--simple-log",
                           "--log-file=" + scratch_ + "/turn.log",
                           "--pidfile=" + scratch_ + "/turn.pid",
                           "--db=" + scratch_ + "/turn.db"}));
        const std::string port = std::to_string(kServerPort);
        const std::string udp = "ss -Hlun 'src " + std::string(kServerAddress) + ":" + port + "'";
        const std::string tcp = "ss -Hltn 'src " + std::string(kServerAddress) + ":" + port + "'";
        const FaultClock::time_point deadline = FaultClock::now() + 10s;
        while (FaultClock::now() < deadline && turnServer_->running()) {
            if (!internet.output(udp).empty() && !internet.output(tcp).empty()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        failure_ = "turnserver did not listen on " + std::string(kServerAddress) + ":" + port;
        return false;
    }

    std::string failure_;
    std::string failedCommands_;
    bool ready_ = false;
    int ports_ = 0;
    std::unique_ptr<ChildProcess> nameServer_;
    std::unique_ptr<ChildProcess> turnServer_;
    std::vector<std::string> queries_;
};

// One row of the table the call test and the benchmark share.
struct NatCase {
    const char* name;
    Placement joiner;
    Router hostRouter;
    Router joinerRouter;
    Stun stun;
    Turn turn;
    bool silentResolver;  // both sides' name server never answers
    bool connects;        // false: no path exists, and the call must end with a reason
    int calls;            // in the test; the benchmark takes its count as an argument
    // The Join -> Connected median the program aims for, in milliseconds: on its own, or what
    // the case may add to the median of `goalOver`.
    double goalMs;
    const char* goalOver;
    // How long the host has been waiting when the joiner presses Join, as it would have: its
    // offer is made by then, so the figure is the joiner's path alone.
    std::chrono::milliseconds hostHeadStart;
    // Takes more than ~15 s in the test: its name ends in "Slow".
    bool slow;
};

// clang-format off
inline const std::vector<NatCase>& natCases() {
    static const std::vector<NatCase> cases{
        // name                        joiner                 host router     joiner router      STUN            TURN             silent DNS connects calls goal  over                   head start slow
        {"SameLan",                   Placement::HostsLan,  Router::Cone, Router::Cone,      Stun::ByAddress, Turn::None,      false, true,  2, 60,   nullptr,               1000ms, false},
        {"ConeNatsStun",              Placement::OwnRouter, Router::Cone, Router::Cone,      Stun::ByAddress, Turn::None,      false, true,  3, 100,  nullptr,               1000ms, false},
        {"SymmetricJoinerStunTurnUdp", Placement::OwnRouter, Router::Cone, Router::Symmetric, Stun::ByAddress, Turn::Udp,       false, true,  3, 150,  nullptr,               1000ms, false},
        {"ConeNatsTurnUdpSilent",     Placement::OwnRouter, Router::Cone, Router::Cone,      Stun::ByAddress, Turn::UdpSilent, false, true,  3, 600,  nullptr,               1000ms, false},
        {"ConeNatsTurnTcpSilent",     Placement::OwnRouter, Router::Cone, Router::Cone,      Stun::ByAddress, Turn::TcpSilent, false, true,  2, 600,  "ConeNatsStun",        1000ms, false},
        {"ConeNatsStunByName",        Placement::OwnRouter, Router::Cone, Router::Cone,      Stun::ByName,    Turn::Udp,       false, true,  2, 100,  nullptr,               1000ms, false},
        {"ConeNatsResolverSilent",    Placement::OwnRouter, Router::Cone, Router::Cone,      Stun::ByName,    Turn::Udp,       true,  true,  2, 1000, "ConeNatsStunByName",  2500ms, false},
        {"ConeNatsNoServersSlow",     Placement::OwnRouter, Router::Cone, Router::Cone,      Stun::None,      Turn::None,      false, false, 1, 0,    nullptr,               1000ms, true},
    };
    return cases;
}
// clang-format on

// How one lab call is run and for how long it is watched.
struct CallPlan {
    std::chrono::milliseconds watch = 15s;  // from Join, at most
    bool askFrames = false;                 // ask the host for its played frames once up
    int pollMs = 1;                         // the tools look for status changes this often
    // Once up, a second later, the joiner's network is cut for this long (nothing in or out,
    // the relay included) and then restored; zero for none.
    std::chrono::milliseconds outage{0};
};

// How long the host may take to hear the joiner again once an outage ends, at most.
inline constexpr auto kResumeWatch = 5s;

inline std::optional<std::string> firstError(const CallPeer& peer, FaultClock::time_point since) {
    const std::vector<ToolLine> errors = peer.linesStarting("error ", since);
    if (errors.empty()) {
        return std::nullopt;
    }
    return errors.front().text.substr(6);
}

// One call of `row` in fresh host and joiner processes: the host starts and listens, waits its
// head start, and the joiner presses Join; watched until both sides are Connected, or both
// show "Call lost", or the plan's watch ends.
inline CallOutcome runNatCall(NatLab& lab, const NatCase& row, const CallPlan& plan) {
    CallOutcome outcome;
    const std::optional<std::string> settings = lab.settingsFile(row.stun, row.turn);
    if (!settings) {
        outcome.transcripts = "the settings file names a server outside the lab";
        return outcome;
    }
    const std::string resolver = lab.resolverFile(row.silentResolver);
    std::unique_ptr<CallPeer> host = lab.placeHost(*settings, resolver, plan.pollMs);
    std::unique_ptr<CallPeer> joiner =
        host ? lab.placeJoiner(row.joiner, *settings, resolver, plan.pollMs) : nullptr;
    if (!host || !joiner) {
        outcome.transcripts = "could not start and wire the host and the joiner";
        return outcome;
    }
    auto pumpBoth = [&] {
        host->pump(std::chrono::milliseconds(1));
        joiner->pump(std::chrono::milliseconds(1));
    };
    if (!host->send("start")) {
        return outcome;
    }
    const FaultClock::time_point listenDeadline = FaultClock::now() + 10s;
    while (!host->listensOnSignalingPort()) {
        if (FaultClock::now() >= listenDeadline) {
            outcome.transcripts = "the host never listened\n" + host->transcript();
            return outcome;
        }
        for (int i = 0; i < 20; ++i) {
            pumpBoth();
        }
    }
    const FaultClock::time_point headStartEnd = FaultClock::now() + row.hostHeadStart;
    while (FaultClock::now() < headStartEnd) {
        pumpBoth();
    }
    outcome.placed = true;
    const FaultClock::time_point joined = FaultClock::now();
    if (!joiner->send("start")) {
        return outcome;
    }
    const FaultClock::time_point deadline = joined + plan.watch;
    auto stamp = [&](const CallPeer& peer, const char* text, std::optional<double>& ms) {
        if (!ms) {
            if (const std::optional<ToolLine> line = peer.find(text, joined)) {
                ms = millisecondsBetween(joined, line->at);
            }
        }
    };
    while (FaultClock::now() < deadline) {
        pumpBoth();
        stamp(*joiner, "state Connected", outcome.joinerConnectedMs);
        stamp(*host, "state Connected", outcome.hostConnectedMs);
        stamp(*joiner, "state Call lost", outcome.joinerLostMs);
        stamp(*host, "state Call lost", outcome.hostLostMs);
        const bool up = outcome.joinerConnectedMs && outcome.hostConnectedMs;
        const bool ended = (outcome.joinerLostMs || outcome.joinerConnectedMs) &&
                           (outcome.hostLostMs || outcome.hostConnectedMs) &&
                           (outcome.joinerLostMs || outcome.hostLostMs);
        if (up || ended) {
            break;
        }
    }
    outcome.joinerError = firstError(*joiner, joined).value_or("");
    outcome.hostError = firstError(*host, joined).value_or("");
    auto pumpFor = [&](std::chrono::milliseconds duration) {
        const FaultClock::time_point until = FaultClock::now() + duration;
        while (FaultClock::now() < until) {
            pumpBoth();
        }
    };
    if (plan.outage > 0ms && outcome.connectedMs()) {
        pumpFor(1s);
        const FaultClock::time_point cutAt = FaultClock::now();
        FaultClock::time_point restoredAt = cutAt;
        {
            LinkCut cut(*joiner);
            if (cut.active()) {
                pumpFor(plan.outage);
                outcome.outageShown =
                    host->find("interrupted", cutAt) && joiner->find("interrupted", cutAt);
                cut.restore();
                restoredAt = FaultClock::now();
            }
        }
        const FaultClock::time_point resumeLimit = restoredAt + kResumeWatch;
        while (restoredAt > cutAt && FaultClock::now() < resumeLimit) {
            pumpBoth();
            if (const std::optional<ToolLine> line = host->find("resumed", restoredAt)) {
                outcome.resumedMs = millisecondsBetween(restoredAt, line->at);
                break;
            }
        }
        pumpFor(100ms);
        outcome.stateChangedInOutage = !host->linesStarting("state ", cutAt).empty() ||
                                       !joiner->linesStarting("state ", cutAt).empty();
    }
    if (plan.askFrames && outcome.connectedMs()) {
        // A quarter of a second of audio, then what the host played of it.
        const FaultClock::time_point until = FaultClock::now() + 250ms;
        while (FaultClock::now() < until) {
            pumpBoth();
        }
        const FaultClock::time_point asked = FaultClock::now();
        if (host->send("stats")) {
            const FaultClock::time_point limit = asked + 2s;
            while (FaultClock::now() < limit &&
                   host->linesStarting("stats frames ", asked).empty()) {
                pumpBoth();
            }
            const std::vector<ToolLine> stats = host->linesStarting("stats frames ", asked);
            if (!stats.empty()) {
                outcome.hostFrames = std::strtol(stats.front().text.c_str() + 13, nullptr, 10);
            }
        }
    }
    outcome.transcripts = host->transcript() + "\n" + joiner->transcript();
    return outcome;
}

// What the router does to one inside UDP socket that sends to two ports of the server
// address: the outside address and port each datagram arrived from.
struct MappingProbe {
    std::optional<sockaddr_in> first;
    std::optional<sockaddr_in> second;
};

inline MappingProbe probeMapping(NatLab& lab, const Machine& inside) {
    MappingProbe probe;
    int receivers[2] = {-1, -1};
    constexpr uint16_t kProbePorts[2] = {5001, 5002};
    insideNamespaceOf(lab.internet.pid(), [&] {
        for (int i = 0; i < 2; ++i) {
            receivers[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(kProbePorts[i]);
            ::inet_pton(AF_INET, kServerAddress, &address.sin_addr);
            if (receivers[i] >= 0 &&
                ::bind(receivers[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(receivers[i]);
                receivers[i] = -1;
            }
        }
    });
    int sender = -1;
    insideNamespaceOf(inside.pid(),
                      [&] { sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (sender >= 0 && receivers[0] >= 0 && receivers[1] >= 0) {
        std::optional<sockaddr_in>* results[2] = {&probe.first, &probe.second};
        for (int i = 0; i < 2; ++i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(kProbePorts[i]);
            ::inet_pton(AF_INET, kServerAddress, &to.sin_addr);
            const char datagram[] = "mapping";
            ::sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            pollfd ready{receivers[i], POLLIN, 0};
            if (::poll(&ready, 1, 2000) == 1) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                char buffer[64];
                if (::recvfrom(receivers[i], buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &length) > 0) {
                    *results[i] = from;
                }
            }
        }
    }
    for (const int fd : {sender, receivers[0], receivers[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return probe;
}

}  // namespace duetline::test::nat
