// How soon a joiner gets the offer from a host that idle connections press on. The host is
// signaling_host_tool, a fresh process per run held to an open-files limit with prlimit; the
// joiner is the program's own SignalingClient (connect, "hello", offer). Conditions, side by
// side in every round:
//  - a known answer: a host that holds every offer back 200 ms, nothing else on it;
//  - nothing else on the host;
//  - 1100 silent TCP connections opened first, under the common limit of 1024;
//  - 300 of them under a limit of 64 (a table smaller than the pending cap);
//  - 3000 opened as fast as they go, the joiner starting 10 ms into them, under 1024.
// Prints per condition how many joins got the offer, and the medians and maxima of the time to
// the open WebSocket and to the offer. Loopback only.
//   signaling_lockout_bench [ROUNDS]   (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "signaling/lockout_support.h"

namespace {

using duetline::bench::maximum;
using duetline::bench::median;
using duetline::test::IdleCrowd;
using duetline::test::JoinTiming;
using duetline::test::LimitedHost;

struct Condition {
    const char* name;
    int openFiles;
    size_t idle;
    bool duringJoin;  // the crowd is opened while the joiner connects, not before
    int offerDelayMs;
};

struct Results {
    std::vector<double> openMs;
    std::vector<double> offerMs;
    int runs = 0;
};

void runOnce(const Condition& condition, Results& results) {
    ++results.runs;
    LimitedHost host(condition.openFiles, condition.offerDelayMs);
    if (host.port() == 0) {
        std::printf("  %s: the host did not start\n", condition.name);
        return;
    }
    JoinTiming join;
    if (condition.duringJoin) {
        std::thread flood([&] { IdleCrowd crowd(host.port(), condition.idle); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        join = duetline::test::timeJoin(host.address());
        flood.join();
    } else {
        IdleCrowd crowd(host.port(), condition.idle);
        if (crowd.opened() != condition.idle) {
            std::printf("  %s: only %zu idle connections opened\n", condition.name, crowd.opened());
        }
        join = duetline::test::timeJoin(host.address());
    }
    if (join.offer == duetline::test::kToolOffer) {
        results.openMs.push_back(join.openMs);
        results.offerMs.push_back(join.offerMs);
    } else {
        std::printf("  %s: no offer (%s after %.0f ms)\n", condition.name,
                    join.client ? "open" : "not open", join.offerMs);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Condition conditions[] = {
        {"known answer: offer held back 200 ms", 1024, 0, false, 200},
        {"nothing else on the host", 1024, 0, false, 0},
        {"1100 idle first, limit 1024", 1024, 1100, false, 0},
        {"300 idle first, limit 64", 64, 300, false, 0},
        {"joining 10 ms into 3000 new, limit 1024", 1024, 3000, true, 0},
    };
    std::vector<Results> results(std::size(conditions));
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < std::size(conditions); ++i) {
            runOnce(conditions[i], results[i]);
        }
    }
    std::printf("%-42s %7s %12s %10s %13s %11s\n", "condition", "offered", "open median",
                "open max", "offer median", "offer max");
    for (size_t i = 0; i < std::size(conditions); ++i) {
        const Results& r = results[i];
        std::printf("%-42s %3zu/%-3d %9.1f ms %7.1f ms %10.1f ms %8.1f ms\n", conditions[i].name,
                    r.offerMs.size(), r.runs, median(r.openMs), maximum(r.openMs),
                    median(r.offerMs), maximum(r.offerMs));
    }
    return 0;
}
