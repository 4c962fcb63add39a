// Calls between two processes on two machines (network namespaces joined by a veth pair) that
// meet faults: a peer that crashes, a link that is cut or only stalls, and "End call" pressed
// at every moment of set-up and during the call. A vanished peer must be shown as "Call lost"
// within 10 s, and "End call" must return at once, whatever the set-up was waiting for; the
// measured times are printed (call_setup_bench has the figures per phase).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/private_network.h"
#include "two_hosts.h"

namespace duetline::test {
namespace {

using namespace std::chrono_literals;

const bool kIsolated = enterPrivateNetwork();

// How soon a vanished peer must be shown as lost, and how long the tests look for it.
constexpr auto kLossBound = 10s;
constexpr auto kLossWait = 20s;
// "End call" wakes every wait of the set-up, so it returns at once (tens of milliseconds, see
// call_setup_bench); the bound leaves room for a heavily loaded machine, where the process's
// first peer link (GStreamer's start-up, readied in the background) may still be in the making,
// and stays below the set-up's own waits (5-10 s). Sanitized builds run GStreamer several
// times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
constexpr auto kEndBound = kSlowdown * 3000ms;
// Pressed right after the start, "End call" may find the process still making its first peer
// link (GStreamer's start-up and plugins, a few hundred milliseconds), which nothing cuts short.
constexpr auto kFirstLinkEndBound = kSlowdown * 5000ms;
constexpr auto kEndWait = 20s;
constexpr auto kQuitWait = 5s;

enum class Side { Host, Joiner };

const char* sideName(Side side) {
    return side == Side::Host ? "host" : "joiner";
}

void PrintTo(Side side, std::ostream* out) {
    *out << sideName(side);
}

class CallFaults : public ::testing::Test {
protected:
    void SetUp() override { build({}, {}); }

    // Each side's extra tool arguments (see TwoHosts).
    void build(const std::vector<std::string>& hostExtra,
               const std::vector<std::string>& joinerExtra) {
        if (!kIsolated) {
            GTEST_SKIP() << "no private network namespace (needs root)";
        }
        net = std::make_unique<TwoHosts>(hostExtra, joinerExtra);
        ASSERT_TRUE(net->ready()) << "could not build the two namespaces and their cable";
    }

    CallPeer& peer(Side side) { return side == Side::Host ? net->host : net->joiner; }
    CallPeer& other(Side side) { return side == Side::Host ? net->joiner : net->host; }

    // Milliseconds from `since` until `watcher` shows "Call lost" with no error text, or
    // nothing when it does not within kLossWait.
    std::optional<double> lossSeen(CallPeer& watcher, FaultClock::time_point since) {
        const std::optional<ToolLine> lost =
            net->await(watcher, "state Call lost", since, kLossWait);
        if (!lost) {
            return std::nullopt;
        }
        EXPECT_TRUE(watcher.linesStarting("error ", since).empty())
            << "a lost link is not a set-up failure\n"
            << net->transcripts();
        return millisecondsBetween(since, lost->at);
    }

    void expectLostInTime(CallPeer& watcher, FaultClock::time_point since, const char* what) {
        const std::optional<double> ms = lossSeen(watcher, since);
        if (ms) {
            std::printf("[ figure ] %s: %s shows \"Call lost\" after %.0f ms\n", what,
                        watcher.name().c_str(), *ms);
        }
        ASSERT_TRUE(ms.has_value())
            << watcher.name() << " never showed \"Call lost\" after " << what << "\n"
            << net->transcripts();
        const double boundMs = std::chrono::duration<double, std::milli>(kLossBound).count();
        EXPECT_LE(*ms, boundMs) << watcher.name() << " after " << what;
    }

    // "End call" returns, the process lives on with no thread of the call left, and "quit"
    // ends it at once with exit code 0.
    void expectEndsAndQuitsCleanly(CallPeer& side, const std::string& phase,
                                   std::chrono::milliseconds bound = kEndBound) {
        const FaultClock::time_point pressed = FaultClock::now();
        ASSERT_TRUE(side.send("end")) << phase;
        const bool ended = net->pumpUntil(
            [&] { return !side.linesStarting("ended ", pressed).empty() || !side.alive(); },
            kEndWait);
        ASSERT_TRUE(ended && side.alive())
            << side.name() << " did not return from \"End call\" (" << phase << ")\n"
            << net->transcripts();
        // The tool times endCall() itself; the test's own stamp adds the pipe and its polling.
        const ToolLine endedLine = side.linesStarting("ended ", pressed)[0];
        const long tookMs = std::strtol(endedLine.text.c_str() + 6, nullptr, 10);
        std::printf("[ figure ] %s: %s's \"End call\" took %ld ms (%.0f ms as seen here)\n",
                    phase.c_str(), side.name().c_str(), tookMs,
                    millisecondsBetween(pressed, endedLine.at));
        EXPECT_LE(tookMs, bound.count())
            << side.name() << "'s \"End call\" waited (" << phase << ")\n"
            << net->transcripts();
        net->pumpFor(50ms);
        EXPECT_TRUE(side.find("state Ended", pressed).has_value()) << phase << "\n"
                                                                   << net->transcripts();

        expectNoCallThreads(side, phase);

        const FaultClock::time_point quitAt = FaultClock::now();
        ASSERT_TRUE(side.send("quit")) << phase;
        const std::optional<int> code = side.waitForExit(kQuitWait);
        EXPECT_EQ(code, std::optional<int>(0))
            << side.name() << " did not quit cleanly (" << phase << ")\n"
            << net->transcripts();
        std::printf("[ figure ] %s: %s quit in %.0f ms\n", phase.c_str(), side.name().c_str(),
                    millisecondsBetween(quitAt, FaultClock::now()));
    }

    // Threads a call leaves behind keep its parts alive: the program's own (unnamed, so they
    // carry its name), a peer connection's dedicated threads and an audio device's. GLib's
    // shared pools and GStreamer's clock outlive the call by design: their idle threads keep
    // the name of the last task they ran and retire on their own after 15 s.
    void expectNoCallThreads(const CallPeer& side, const std::string& phase) {
        const std::vector<std::string> names = side.threadNames();
        std::string listed;
        std::string leftovers;
        int own = 0;
        for (const std::string& name : names) {
            listed += " " + name;
            if (name == "call_peer_tool" && ++own == 1) {
                continue;  // the main thread
            }
            if (name == "call_peer_tool" || name.rfind("webrtcbin", 0) == 0 ||
                name.rfind("SDLAudio", 0) == 0 || name.rfind("rtpsession", 0) == 0) {
                leftovers += " " + name;
            }
        }
        std::printf("[ figure ] %s: %s after \"End call\": %zu threads:%s\n", phase.c_str(),
                    side.name().c_str(), names.size(), listed.c_str());
        EXPECT_TRUE(leftovers.empty())
            << side.name() << " (" << phase << ") kept threads of the call:" << leftovers;
    }

    std::unique_ptr<TwoHosts> net;
};

// A peer killed in the middle of a call: the other side must notice on its own.
class PeerCrash : public CallFaults, public ::testing::WithParamInterface<Side> {};

TEST_P(PeerCrash, TheOtherSideShowsCallLostWithinTenSeconds) {
    const Side crashed = GetParam();
    ASSERT_TRUE(net->connect()) << net->transcripts();
    net->pumpFor(500ms);  // audio flowing for a moment

    const FaultClock::time_point killedAt = FaultClock::now();
    peer(crashed).crash();
    const std::string what = std::string(sideName(crashed)) + " killed with SIGKILL";
    expectLostInTime(other(crashed), killedAt, what.c_str());
    expectEndsAndQuitsCleanly(other(crashed), what);
}

INSTANTIATE_TEST_SUITE_P(EitherSide, PeerCrash, ::testing::Values(Side::Joiner, Side::Host),
                         [](const ::testing::TestParamInfo<Side>& param) {
                             return param.param == Side::Host ? "HostKilled" : "JoinerKilled";
                         });

TEST_F(CallFaults, CutLinkIsLostOnBothSidesWithinTenSeconds) {
    ASSERT_TRUE(net->connect()) << net->transcripts();
    net->pumpFor(500ms);

    const FaultClock::time_point cutAt = FaultClock::now();
    LinkCut cut(net->joiner);
    ASSERT_TRUE(cut.active());
    expectLostInTime(net->host, cutAt, "link cut");
    expectLostInTime(net->joiner, cutAt, "link cut");
    EXPECT_TRUE(cut.restore());
}

TEST_F(CallFaults, LinkSilentForTwoSecondsStaysConnected) {
    ASSERT_TRUE(net->connect()) << net->transcripts();
    net->pumpFor(500ms);

    const FaultClock::time_point stalledAt = FaultClock::now();
    {
        LinkCut stall(net->joiner);
        ASSERT_TRUE(stall.active());
        net->pumpFor(2s);
        ASSERT_TRUE(stall.restore());
    }
    const FaultClock::time_point restoredAt = FaultClock::now();
    net->pumpFor(6s);

    // Any state line after "Connected" would be a change away from it.
    const std::vector<ToolLine> hostChanges = net->host.linesStarting("state ", stalledAt);
    const std::vector<ToolLine> joinerChanges = net->joiner.linesStarting("state ", stalledAt);
    std::printf(
        "[ figure ] link silent for %.0f ms, then watched for %.0f ms: %zu state changes "
        "on the host, %zu on the joiner\n",
        millisecondsBetween(stalledAt, restoredAt),
        millisecondsBetween(restoredAt, FaultClock::now()), hostChanges.size(),
        joinerChanges.size());
    EXPECT_TRUE(hostChanges.empty()) << net->transcripts();
    EXPECT_TRUE(joinerChanges.empty()) << net->transcripts();
}

// The moments of a call's life at which "End call" is pressed.
enum class Moment {
    HostPreparing,     // the host shows "Signaling..." and is still making its offer
    HostListening,     // the host's signaling endpoint accepts connections
    JoinerSignaling,   // the joiner shows "Signaling...": connecting, greeting, awaiting
    JoinerConnecting,  // the joiner has the offer and is answering
    Connected,         // both sides show "Connected"
};

struct EndPhase {
    const char* name;
    Side ender;
    bool hostStarts;
    bool joinerStarts;
    bool hostDropsPackets;  // the joiner's connect attempt then hangs until its 10 s time-out
    Moment moment;
    // STUN at an address nobody holds: that side's gathering waits its full 5 s.
    bool hostSilentStun;
    bool joinerSilentStun;
    // Pressed this long after the moment is reached: past the first certificate, in gathering.
    std::chrono::milliseconds pause;
    // Pressed so soon after a side started that it may still be making its first peer link.
    bool soonAfterStart = false;
};

const EndPhase kEndPhases[] = {
    {"HostPreparingItsOffer", Side::Host, true, false, false, Moment::HostPreparing, false, false,
     0ms, true},
    {"HostGatheringFromASilentStunServer", Side::Host, true, false, false, Moment::HostPreparing,
     true, false, 1000ms},
    {"HostListeningForAJoiner", Side::Host, true, false, false, Moment::HostListening, false, false,
     0ms},
    {"HostAsTheJoinerSaysHello", Side::Host, true, true, false, Moment::JoinerSignaling, false,
     false, 0ms, true},
    {"HostWhileTheJoinerAnswers", Side::Host, true, true, false, Moment::JoinerConnecting, false,
     false, 0ms},
    {"HostWhileTheJoinerGathers", Side::Host, true, true, false, Moment::JoinerConnecting, false,
     true, 1000ms},
    {"JoinerWhileConnecting", Side::Joiner, true, true, false, Moment::JoinerConnecting, false,
     false, 0ms},
    {"JoinerGatheringFromASilentStunServer", Side::Joiner, true, true, false,
     Moment::JoinerConnecting, false, true, 1000ms},
    {"JoinerRefusedByAbsentHost", Side::Joiner, false, true, false, Moment::JoinerSignaling, false,
     false, 0ms, true},
    {"JoinerWhileHostDropsPackets", Side::Joiner, false, true, true, Moment::JoinerSignaling, false,
     false, 1000ms},
    {"HostWhileConnected", Side::Host, true, true, false, Moment::Connected, false, false, 0ms},
    {"JoinerWhileConnected", Side::Joiner, true, true, false, Moment::Connected, false, false, 0ms},
};

void PrintTo(const EndPhase& phase, std::ostream* out) {
    *out << phase.name;
}

class EndCall : public CallFaults, public ::testing::WithParamInterface<EndPhase> {
protected:
    void SetUp() override {
        const std::string silent = std::string("stun://") + kSilentAddress + ":3478";
        build({GetParam().hostSilentStun ? silent : "-"},
              {GetParam().joinerSilentStun ? silent : "-"});
    }

    // Starts what the phase starts and waits for its moment.
    void reach(const EndPhase& phase) {
        const FaultClock::time_point since = FaultClock::now();
        if (phase.moment == Moment::Connected) {
            ASSERT_TRUE(net->connect()) << net->transcripts();
            return;
        }
        if (phase.hostStarts) {
            // A joiner started before the host listens would only be refused.
            const bool untilListening = phase.moment != Moment::HostPreparing;
            ASSERT_TRUE(untilListening ? net->startHost() : net->host.send("start"))
                << net->transcripts();
        }
        if (phase.joinerStarts) {
            ASSERT_TRUE(net->joiner.send("start"));
        }
        const char* awaited = nullptr;
        CallPeer* shower = &net->joiner;
        switch (phase.moment) {
            case Moment::HostPreparing:
                awaited = "state Signaling...";
                shower = &net->host;
                break;
            case Moment::JoinerSignaling:
                awaited = "state Signaling...";
                break;
            case Moment::JoinerConnecting:
                awaited = "state Connecting...";
                break;
            case Moment::HostListening:
            case Moment::Connected:
                break;
        }
        if (awaited != nullptr) {
            ASSERT_TRUE(net->await(*shower, awaited, since, 20s)) << net->transcripts();
        }
        net->pumpFor(phase.pause);
    }
};

TEST_P(EndCall, ReturnsAndLeavesNoThreadOnEitherSide) {
    const EndPhase& phase = GetParam();
    std::optional<LinkCut> drop;
    if (phase.hostDropsPackets) {
        drop.emplace(net->host);
        ASSERT_TRUE(drop->active());
    }
    reach(phase);
    if (HasFatalFailure()) {
        return;
    }

    const FaultClock::time_point pressed = FaultClock::now();
    const std::chrono::milliseconds bound = phase.soonAfterStart ? kFirstLinkEndBound : kEndBound;
    expectEndsAndQuitsCleanly(peer(phase.ender), phase.name, bound);
    if (phase.moment == Moment::Connected) {
        // Ending closes the link, which the other side notices at once.
        expectLostInTime(other(phase.ender), pressed, phase.name);
    }
    const bool otherStarted = phase.ender == Side::Host ? phase.joinerStarts : phase.hostStarts;
    if (otherStarted) {
        expectEndsAndQuitsCleanly(other(phase.ender), phase.name, bound);
    }
    std::printf("[ figure ] %s: what each side showed:\n%s\n", phase.name,
                net->transcripts().c_str());
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, EndCall, ::testing::ValuesIn(kEndPhases),
                         [](const ::testing::TestParamInfo<EndPhase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace duetline::test
