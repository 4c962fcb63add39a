// Calls across the internet's shape (support/nat_lab.h): a host and a joiner each behind a home
// router, cone or symmetric, with STUN and TURN servers that work, are down, or are named
// through a resolver that never answers. Every call that has a path must connect, and one
// that has none must end as "Call lost" within 10 s and say why. Bounds here are loose; each
// call's Join -> Connected time is printed, and nat_setup_bench holds the figures the program
// aims for. Cases named "...Slow" take more than 15 s (a call that cannot be made runs to its
// limit): `--gtest_filter=-*Slow` or `ctest -E Slow` leaves them out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/nat_lab.h"
#include "support/private_network.h"

namespace duetline::test {

namespace nat {
void PrintTo(const NatCase& row, std::ostream* out) {
    *out << row.name;
}
void PrintTo(Router router, std::ostream* out) {
    *out << routerName(router);
}
}  // namespace nat

namespace {

using namespace std::chrono_literals;
using nat::CallOutcome;
using nat::NatCase;

const bool kIsolated = enterPrivateNetwork();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
// A call with a path connects well within this even on a loaded machine; how much sooner it
// should is the benchmark's business.
constexpr auto kConnectBound = kSlowdown * 5000ms;
// A call without a path must end within this of Join on both sides, and is watched longer so
// that a late end is measured rather than missed.
constexpr auto kEndBound = 10s + (kSlowdown - 1) * 1s;
constexpr auto kEndWatch = 15s;
constexpr const char* kNoPathReason = "connection not established: ";

double toMs(std::chrono::milliseconds duration) {
    return static_cast<double>(duration.count());
}

// Why the lab cannot be built here, or empty.
std::string labUnavailable() {
    if (!kIsolated) {
        return "no private network namespace (needs root)";
    }
    for (const char* program : {nat::kTurnServer, nat::kLabPython, "/usr/sbin/nft"}) {
        if (::access(program, X_OK) != 0) {
            return std::string(program) + " is missing";
        }
    }
    return {};
}

std::string msText(const std::optional<double>& ms) {
    return ms ? std::to_string(static_cast<long>(*ms)) + " ms" : std::string("never");
}

double median(std::vector<double> sample) {
    std::sort(sample.begin(), sample.end());
    const size_t half = sample.size() / 2;
    return sample.size() % 2 == 1 ? sample[half] : (sample[half - 1] + sample[half]) / 2.0;
}

class NatCall : public ::testing::TestWithParam<NatCase> {};

TEST_P(NatCall, ConnectsWhenAPathExistsAndOtherwiseEndsWithAReason) {
    const NatCase& row = GetParam();
    if (const std::string missing = labUnavailable(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    nat::NatLab lab(row.hostRouter, row.joinerRouter);
    ASSERT_TRUE(lab.ready()) << lab.failure();
    // Audio is only there to count with a sound server to capture from.
    const bool sound = std::getenv("PULSE_SERVER") != nullptr;
    std::vector<double> connected;
    for (int call = 1; call <= row.calls; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        nat::CallPlan plan;
        plan.watch = row.connects ? kConnectBound : kEndWatch;
        plan.askFrames = row.connects && sound && call == 1;
        const CallOutcome outcome = nat::runNatCall(lab, row, plan);
        ASSERT_TRUE(outcome.placed) << outcome.transcripts;
        if (row.connects) {
            if (const std::optional<double> ms = outcome.connectedMs()) {
                connected.push_back(*ms);
                std::printf(
                    "[ figure ] %s call %d/%d: Join->Connected %.0f ms (joiner %.0f ms, host "
                    "%.0f ms)\n",
                    row.name, call, row.calls, *ms, *outcome.joinerConnectedMs,
                    *outcome.hostConnectedMs);
            } else {
                std::printf("[ figure ] %s call %d/%d: not Connected within %.0f ms\n", row.name,
                            call, row.calls, toMs(kConnectBound));
            }
            EXPECT_TRUE(outcome.connectedMs().has_value())
                << "not Connected on both sides within " << toMs(kConnectBound) << " ms\n"
                << outcome.transcripts;
            EXPECT_FALSE(outcome.joinerLostMs || outcome.hostLostMs) << outcome.transcripts;
            if (plan.askFrames && outcome.connectedMs()) {
                ASSERT_TRUE(outcome.hostFrames.has_value()) << outcome.transcripts;
                EXPECT_GT(*outcome.hostFrames, 0) << "no audio reached the host\n"
                                                  << outcome.transcripts;
            }
            continue;
        }
        // No path: both sides must give up in time and say why, not just that it failed.
        const std::string joinerLost = msText(outcome.joinerLostMs);
        const std::string hostLost = msText(outcome.hostLostMs);
        std::printf("[ figure ] %s call %d/%d: Join->Call lost, joiner %s, host %s\n", row.name,
                    call, row.calls, joinerLost.c_str(), hostLost.c_str());
        EXPECT_FALSE(outcome.connectedMs().has_value()) << outcome.transcripts;
        ASSERT_TRUE(outcome.joinerLostMs && outcome.hostLostMs)
            << "both sides must show \"Call lost\"\n"
            << outcome.transcripts;
        EXPECT_LE(*outcome.joinerLostMs, toMs(kEndBound)) << outcome.transcripts;
        EXPECT_LE(*outcome.hostLostMs, toMs(kEndBound)) << outcome.transcripts;
        for (const std::string* error : {&outcome.joinerError, &outcome.hostError}) {
            EXPECT_EQ(error->rfind(kNoPathReason, 0), 0u)
                << "the error must say why: \"" << *error << "\"\n"
                << outcome.transcripts;
            EXPECT_GT(error->size(), std::string(kNoPathReason).size()) << outcome.transcripts;
        }
    }
    if (row.connects && !connected.empty()) {
        std::printf("[ figure ] %s: Join->Connected median %.0f ms, %zu/%d calls connected\n",
                    row.name, median(connected), connected.size(), row.calls);
    }
    // The name was looked up where the lab put the resolver, and only there.
    const std::vector<std::string> queries = lab.nameQueries();
    if (row.stun == nat::Stun::ByName && !row.silentResolver) {
        EXPECT_NE(std::find(queries.begin(), queries.end(), std::string(nat::kServerName) + " A"),
                  queries.end())
            << "the lab's name server never saw the STUN server's name";
    }
    if (row.silentResolver) {
        EXPECT_TRUE(queries.empty()) << "a silent resolver's side asked the lab's name server";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NatCall, ::testing::ValuesIn(nat::natCases()),
                         [](const ::testing::TestParamInfo<NatCase>& row) {
                             return std::string(row.param.name);
                         });

// An outage of the joiner's network in a call across routers, direct and through the relay:
// both sides show the interruption, stay "Connected", and the host hears the joiner again
// soon after the network is back (the benchmark's goal is within a second).
class NatOutage : public ::testing::TestWithParam<NatCase> {};

TEST_P(NatOutage, IsRiddenOutAndTheCallResumes) {
    const NatCase& row = GetParam();
    if (const std::string missing = labUnavailable(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    nat::NatLab lab(row.hostRouter, row.joinerRouter);
    ASSERT_TRUE(lab.ready()) << lab.failure();
    nat::CallPlan plan;
    plan.watch = kConnectBound;
    plan.outage = 4s;
    const CallOutcome outcome = nat::runNatCall(lab, row, plan);
    ASSERT_TRUE(outcome.placed) << outcome.transcripts;
    ASSERT_TRUE(outcome.connectedMs()) << outcome.transcripts;
    EXPECT_TRUE(outcome.outageShown) << outcome.transcripts;
    ASSERT_TRUE(outcome.resumedMs) << "the host never heard the joiner again\n"
                                   << outcome.transcripts;
    std::printf(
        "[ figure ] %s: 4 s outage, the host hears the joiner %.0f ms after the network "
        "came back\n",
        row.name, *outcome.resumedMs);
    EXPECT_LE(*outcome.resumedMs, toMs(kSlowdown * 3000ms)) << outcome.transcripts;
    EXPECT_FALSE(outcome.stateChangedInOutage) << outcome.transcripts;
}

std::vector<NatCase> outageCases() {
    std::vector<NatCase> cases;
    for (const NatCase& row : nat::natCases()) {
        const std::string name = row.name;
        if (name == "ConeNatsStun" || name == "SymmetricJoinerStunTurnUdp") {
            cases.push_back(row);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, NatOutage, ::testing::ValuesIn(outageCases()),
                         [](const ::testing::TestParamInfo<NatCase>& row) {
                             return std::string(row.param.name);
                         });

// The lab itself: a cone router gives an inside socket one outside port for every destination,
// a symmetric one a port of its own per destination; both from the router's WAN address.
class NatLabRouter : public ::testing::TestWithParam<nat::Router> {};

TEST_P(NatLabRouter, MapsAnInsideSocketLikeItsKind) {
    if (const std::string missing = labUnavailable(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const nat::Router kind = GetParam();
    nat::NatLab lab(nat::Router::Cone, kind);
    ASSERT_TRUE(lab.ready()) << lab.failure();
    const std::unique_ptr<nat::Machine> inside = lab.placeMachine(false, "192.168.20.9");
    ASSERT_TRUE(inside);
    const nat::MappingProbe probe = nat::probeMapping(lab, *inside);
    ASSERT_TRUE(probe.first && probe.second) << "a datagram did not cross the router";
    for (const sockaddr_in& from : {*probe.first, *probe.second}) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, nat::kJoinerRouterWan);
    }
    if (kind == nat::Router::Cone) {
        EXPECT_EQ(probe.first->sin_port, probe.second->sin_port);
    } else {
        EXPECT_NE(probe.first->sin_port, probe.second->sin_port);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NatLabRouter,
                         ::testing::Values(nat::Router::Cone, nat::Router::Symmetric),
                         [](const ::testing::TestParamInfo<nat::Router>& kind) {
                             return std::string(kind.param == nat::Router::Cone ? "Cone"
                                                                                : "Symmetric");
                         });

}  // namespace
}  // namespace duetline::test
