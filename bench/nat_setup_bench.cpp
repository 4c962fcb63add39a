// Join -> Connected across home routers: every row of the NAT lab's table (support/nat_lab.h),
// N calls each in fresh host and joiner processes, and beside them a headless Chromium joiner
// (nat_browser/browser_joiner.py) calling the same Duetline host in the same lab with the same
// ICE servers. A call is up when both sides show it; for Chromium that is the later of its data
// channel's open and the host's "Connected". Rows without a path report when each side showed
// "Call lost" and the reason it gave. Each row prints median, 90th percentile and maximum
// beside the goal the program aims for.
// Needs root (namespaces), coturn, nft, python3; run it with a sound server
// (scripts/test-services.sh, start_sound) so every side opens real devices. Chromium is
// /usr/bin/chromium unless DUETLINE_CHROMIUM names another; without one its column is empty.
//   nat_setup_bench [N [TEXT]]: N calls per row and joiner (default 10); with TEXT only the
//   rows whose name contains it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "peer/child_process.h"
#include "support/nat_lab.h"
#include "support/private_network.h"

namespace {

using namespace std::chrono_literals;
using duetline::bench::maximum;
using duetline::bench::median;
using duetline::bench::percentile;
using duetline::test::CallPeer;
using duetline::test::ChildProcess;
using duetline::test::FaultClock;
using duetline::test::millisecondsBetween;
namespace nat = duetline::test::nat;

constexpr int kDefaultCalls = 10;
constexpr auto kBrowserReadyLimit = 40s;
constexpr auto kConnectWatch = 10s;
constexpr auto kNoPathWatch = 15s;

std::string chromiumPath() {
    const char* chosen = std::getenv("DUETLINE_CHROMIUM");
    return chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/chromium";
}

// The ICE servers of the row as a page's RTCPeerConnection takes them; empty when the row
// is one Chromium cannot be given (a STUN server by name: the page's resolver is not the lab's).
std::optional<std::string> browserIceServers(const nat::NatCase& row) {
    if (row.stun == nat::Stun::ByName) {
        return std::nullopt;
    }
    const std::string port = std::to_string(nat::kServerPort);
    std::vector<std::string> servers;
    if (row.stun == nat::Stun::ByAddress) {
        servers.push_back("{\"urls\":\"stun:" + std::string(nat::kServerAddress) + ":" + port +
                          "\"}");
    }
    const char* relay = row.turn == nat::Turn::Udp ? nat::kServerAddress : nat::kSilentAddress;
    const char* transport = row.turn == nat::Turn::TcpSilent ? "tcp" : "udp";
    if (row.turn != nat::Turn::None) {
        servers.push_back("{\"urls\":\"turn:" + std::string(relay) + ":" + port +
                          "?transport=" + transport + "\",\"username\":\"" + nat::kTurnUser +
                          "\",\"credential\":\"" + nat::kTurnPassword + "\"}");
    }
    std::string list = "[";
    for (size_t i = 0; i < servers.size(); ++i) {
        list += (i > 0 ? "," : "") + servers[i];
    }
    return list + "]";
}

// One call of a Chromium joiner behind router-J to a Duetline host behind router-H; the
// Join -> Connected time in milliseconds, or empty (with why in `failure`).
std::optional<double> browserCall(nat::NatLab& lab, const nat::NatCase& row,
                                  const std::string& iceServers, std::string& failure) {
    const std::optional<std::string> settings = lab.settingsFile(row.stun, row.turn);
    if (!settings) {
        failure = "the settings file names a server outside the lab";
        return std::nullopt;
    }
    std::unique_ptr<CallPeer> host =
        lab.placeHost(*settings, lab.resolverFile(row.silentResolver), 1);
    std::unique_ptr<nat::Machine> joiner =
        host ? lab.placeMachine(false, nat::kJoinerLanAddress) : nullptr;
    if (!host || !joiner || !host->send("start")) {
        failure = "could not start and wire the host and the browser's machine";
        return std::nullopt;
    }
    const FaultClock::time_point hostStarted = FaultClock::now();
    const std::string scratch = lab.scratch() + "/browser";
    ChildProcess browser(
        {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(joiner->pid()) + "/ns/net",
         "/usr/bin/setpriv", "--pdeathsig", "KILL", nat::kLabPython, DUETLINE_BROWSER_JOINER,
         "--chromium", chromiumPath(), "--join",
         std::string(nat::kHostRouterWan) + ":" + std::to_string(duetline::test::kSignalingPort),
         "--ice-servers", iceServers, "--scratch", scratch});
    const FaultClock::time_point readyLimit = FaultClock::now() + kBrowserReadyLimit;
    bool ready = false;
    while (!ready && FaultClock::now() < readyLimit) {
        host->pump(1ms);
        if (const std::optional<std::string> line = browser.readLine(5ms)) {
            ready = *line == "ready";
            if (line->rfind("error ", 0) == 0) {
                failure = "chromium: " + *line;
                return std::nullopt;
            }
        }
    }
    if (!ready || !host->listensOnSignalingPort()) {
        failure = ready ? "the host never listened" : "chromium never became ready";
        return std::nullopt;
    }
    // The host has waited at least as long as the row says when the joiner presses Join.
    while (FaultClock::now() < hostStarted + row.hostHeadStart) {
        host->pump(1ms);
    }
    const FaultClock::time_point joined = FaultClock::now();
    if (!browser.writeText("start\n")) {
        failure = "chromium went away";
        return std::nullopt;
    }
    std::optional<double> pageMs;
    std::optional<double> hostMs;
    std::string pageLog;
    const FaultClock::time_point deadline = joined + kConnectWatch;
    while (FaultClock::now() < deadline && !(pageMs && hostMs)) {
        host->pump(1ms);
        if (!hostMs) {
            if (const auto line = host->find("state Connected", joined)) {
                hostMs = millisecondsBetween(joined, line->at);
            }
        }
        if (const std::optional<std::string> line = browser.readLine(1ms)) {
            if (line->rfind("connected ", 0) == 0) {
                pageMs = std::strtod(line->c_str() + 10, nullptr);
            } else if (line->rfind("failed ", 0) == 0) {
                failure = "chromium: " + *line;
                break;
            } else if (line->rfind("log ", 0) == 0) {
                pageLog += "\n    " + line->substr(4);
            }
        }
    }
    browser.writeText("quit\n");
    if (!pageMs || !hostMs) {
        if (failure.empty()) {
            failure = pageMs ? "the host never showed Connected" : "chromium never connected";
        }
        failure += pageLog + "\n    host: " + host->transcript();
        return std::nullopt;
    }
    return std::max(*pageMs, *hostMs);
}

struct RowFigures {
    std::vector<double> connected;  // ms, calls that connected
    int calls = 0;
    std::vector<double> joinerLost;  // ms, rows without a path
    std::vector<double> hostLost;
    std::string reason;
};

std::string figuresText(const std::vector<double>& ms, int calls) {
    char text[128];
    if (ms.empty()) {
        std::snprintf(text, sizeof text, "%-34s", ("0/" + std::to_string(calls)).c_str());
        return text;
    }
    std::snprintf(text, sizeof text, "%6.0f / %6.0f / %6.0f %2zu/%-2d", median(ms),
                  percentile(ms, 0.9), maximum(ms), ms.size(), calls);
    return text;
}

RowFigures ourCalls(nat::NatLab& lab, const nat::NatCase& row, int calls) {
    RowFigures figures;
    figures.calls = calls;
    for (int call = 0; call < calls; ++call) {
        nat::CallPlan plan;
        plan.watch = row.connects ? kConnectWatch : kNoPathWatch;
        const nat::CallOutcome outcome = nat::runNatCall(lab, row, plan);
        if (!outcome.placed) {
            std::printf("  %s: a call could not be placed: %s\n", row.name,
                        outcome.transcripts.c_str());
            continue;
        }
        if (const std::optional<double> ms = outcome.connectedMs()) {
            figures.connected.push_back(*ms);
        }
        if (outcome.joinerLostMs) {
            figures.joinerLost.push_back(*outcome.joinerLostMs);
        }
        if (outcome.hostLostMs) {
            figures.hostLost.push_back(*outcome.hostLostMs);
        }
        if (figures.reason.empty()) {
            figures.reason = outcome.joinerError;
        }
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: only threads started afterwards share the namespace.
    if (!duetline::test::enterPrivateNetwork()) {
        std::printf("nat_setup_bench: needs a private network namespace (run as root)\n");
        return 1;
    }
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultCalls;
    const std::string only = argc > 2 ? argv[2] : "";
    for (const char* program : {nat::kTurnServer, nat::kLabPython, "/usr/sbin/nft"}) {
        if (::access(program, X_OK) != 0) {
            std::printf("nat_setup_bench: %s is missing\n", program);
            return 1;
        }
    }
    const bool haveChromium = ::access(chromiumPath().c_str(), X_OK) == 0;
    std::printf(
        "Join -> Connected on both sides, %d calls per row and joiner, fresh processes each; "
        "median / p90 / max ms, connected/calls\n",
        calls);
    std::printf("%-28s %-34s %-34s %s\n", "row", "Duetline joiner", "Chromium joiner", "goal");
    std::map<std::string, double> medians;
    int failures = 0;
    for (const nat::NatCase& row : nat::natCases()) {
        if (!only.empty() && std::string(row.name).find(only) == std::string::npos) {
            continue;
        }
        nat::NatLab lab(row.hostRouter, row.joinerRouter);
        if (!lab.ready()) {
            std::printf("%-28s the lab could not be built: %s\n", row.name, lab.failure().c_str());
            ++failures;
            continue;
        }
        const RowFigures ours = ourCalls(lab, row, calls);
        if (!row.connects) {
            std::printf(
                "%-28s Call lost: joiner %s, host %s ms; \"%s\" (goal: within 10000 ms "
                "with a reason)\n",
                row.name, figuresText(ours.joinerLost, calls).c_str(),
                figuresText(ours.hostLost, calls).c_str(), ours.reason.c_str());
            continue;
        }
        std::vector<double> browser;
        int browserCalls = 0;
        std::string browserFailure;
        const std::optional<std::string> iceServers = browserIceServers(row);
        if (haveChromium && iceServers && row.joiner == nat::Placement::OwnRouter) {
            for (int call = 0; call < calls; ++call) {
                ++browserCalls;
                std::string failure;
                if (const std::optional<double> ms = browserCall(lab, row, *iceServers, failure)) {
                    browser.push_back(*ms);
                } else if (browserFailure.empty()) {
                    browserFailure = failure;
                }
            }
        }
        if (!ours.connected.empty()) {
            medians[row.name] = median(ours.connected);
        }
        double goal = row.goalMs;
        std::string goalText = "<= " + std::to_string(static_cast<int>(goal)) + " ms";
        if (row.goalOver != nullptr) {
            const auto over = medians.find(row.goalOver);
            goal += over != medians.end() ? over->second : 0.0;
            goalText = "<= " + std::string(row.goalOver) + " + " +
                       std::to_string(static_cast<int>(row.goalMs)) + " = " +
                       std::to_string(static_cast<int>(goal)) + " ms";
        }
        const bool met =
            static_cast<int>(ours.connected.size()) == calls && median(ours.connected) <= goal;
        failures += met ? 0 : 1;
        std::printf("%-28s %-34s %-34s %s %s\n", row.name,
                    figuresText(ours.connected, calls).c_str(),
                    browserCalls > 0 ? figuresText(browser, browserCalls).c_str() : "-",
                    goalText.c_str(), met ? "(met)" : "(MISSED)");
        if (!browserFailure.empty()) {
            std::printf("  Chromium, first failure: %s\n", browserFailure.c_str());
        }
    }
    return failures == 0 ? 0 : 1;
}
