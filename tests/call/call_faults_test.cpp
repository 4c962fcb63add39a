// Calls between two processes on two machines (network namespaces joined by a veth pair) that
// meet faults: a peer that crashes, a link that is cut or only stalls, and "End call" pressed
// at every moment of set-up and during the call. A vanished peer must be shown as "Call lost"
// within 10 s, and "End call" must return at once, whatever the set-up was waiting for; the
// measured times are printed (call_setup_bench has the figures per phase).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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
// call_setup_bench), even while the process's peer link machinery is still being readied in
// the background; the bound leaves room for a heavily loaded machine and stays below the
// set-up's own waits (5-10 s). Sanitized builds run GStreamer several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
constexpr auto kEndBound = kSlowdown * 3000ms;
// Threads of the tool's own name that belong to no call: its main thread, and under
// ThreadSanitizer the sanitizer's background thread, which takes the program's name too.
#if defined(__SANITIZE_THREAD__)
constexpr int kOwnThreadsAtRest = 2;
#else
constexpr int kOwnThreadsAtRest = 1;
#endif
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
        // The link of an ended call finishes closing on a thread of its own, for up to 300 ms
        // after "End call" returned: its threads may take that long to go.
        std::vector<std::string> names = side.threadNames();
        for (int wait = 0; wait < 20 && hasCallThreads(names); ++wait) {
            net->pumpFor(50ms);
            names = side.threadNames();
        }
        std::string listed;
        std::string leftovers;
        int own = 0;
        for (const std::string& name : names) {
            listed += " " + name;
            if (name == "call_peer_tool" && ++own <= kOwnThreadsAtRest) {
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

    static bool hasCallThreads(const std::vector<std::string>& names) {
        int own = 0;
        for (const std::string& name : names) {
            if ((name == "call_peer_tool" && ++own > kOwnThreadsAtRest) ||
                name.rfind("webrtcbin", 0) == 0 || name.rfind("SDLAudio", 0) == 0 ||
                name.rfind("rtpsession", 0) == 0) {
                return true;
            }
        }
        return false;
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

// Frames the host's playout has taken from the link so far (asks the tool and waits).
std::optional<long> hostFrames(TwoHosts& net) {
    const FaultClock::time_point asked = FaultClock::now();
    if (!net.host.send("stats")) {
        return std::nullopt;
    }
    const char* prefix = "stats frames ";
    if (!net.pumpUntil([&] { return !net.host.linesStarting(prefix, asked).empty(); }, 2s)) {
        return std::nullopt;
    }
    const ToolLine line = net.host.linesStarting(prefix, asked)[0];
    return std::strtol(line.text.c_str() + std::strlen(prefix), nullptr, 10);
}

// A network that is cut for a few seconds and comes back: the call is shown as interrupted on
// both sides, stays "Connected", and its audio plays on once the path works again, on a fresh
// link the two sides make as soon as they reach each other (not at the old transport's next
// retransmission, 7 s into the silence). A second cut, once the replaced link has closed, is
// ridden out the same way: the resumed link carries its own token.
TEST_F(CallFaults, OutageOfFourSecondsIsShownAsInterruptedAndTheAudioComesBack) {
    ASSERT_TRUE(net->connect()) << net->transcripts();
    net->pumpFor(1s);

    const FaultClock::time_point firstCutAt = FaultClock::now();
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        const FaultClock::time_point cutAt = FaultClock::now();
        {
            LinkCut cut(net->joiner);
            ASSERT_TRUE(cut.active());
            net->pumpFor(4s);
            EXPECT_TRUE(net->host.find("interrupted", cutAt)) << net->transcripts();
            EXPECT_TRUE(net->joiner.find("interrupted", cutAt)) << net->transcripts();
            ASSERT_TRUE(cut.restore());
        }
        const FaultClock::time_point restoredAt = FaultClock::now();
        const std::optional<ToolLine> resumed = net->await(net->host, "resumed", restoredAt, 4s);
        ASSERT_TRUE(resumed) << net->transcripts();
        const std::optional<long> before = hostFrames(*net);
        net->pumpFor(1s);
        const std::optional<long> after = hostFrames(*net);
        ASSERT_TRUE(before && after) << net->transcripts();
        std::printf(
            "[ figure ] 4 s outage %d: the host hears the joiner again %.0f ms after the path "
            "came back, then plays %ld frames in 1 s\n",
            outage, millisecondsBetween(restoredAt, resumed->at), *after - *before);
        EXPECT_GT(*after - *before, 25) << "the audio did not come back";
        // Past the 3 s after which the link the resume replaced closes.
        net->pumpFor(4s);
    }
    EXPECT_TRUE(net->host.linesStarting("state ", firstCutAt).empty()) << net->transcripts();
    EXPECT_TRUE(net->joiner.linesStarting("state ", firstCutAt).empty()) << net->transcripts();
}

// "End call" in the middle of an outage, while each side is trying to bring the call back on
// a fresh link (the joiner connecting again and again, the host holding a standby), returns
// at once and leaves nothing of the call running.
TEST_F(CallFaults, EndCallDuringAnOutageEndsTheResumeAtOnce) {
    ASSERT_TRUE(net->connect()) << net->transcripts();
    net->pumpFor(1s);

    const FaultClock::time_point cutAt = FaultClock::now();
    LinkCut cut(net->joiner);
    ASSERT_TRUE(cut.active());
    net->pumpFor(3s);
    EXPECT_TRUE(net->host.find("interrupted", cutAt)) << net->transcripts();
    EXPECT_TRUE(net->joiner.find("interrupted", cutAt)) << net->transcripts();
    expectEndsAndQuitsCleanly(net->joiner, "joiner ends during an outage");
    expectEndsAndQuitsCleanly(net->host, "host ends during an outage");
    EXPECT_TRUE(cut.restore());
}

// An outage longer than the loss limit ends the call on both sides for good: once the path
// works again, nothing plays under "Call lost".
TEST_F(CallFaults, OutageBeyondTheLimitEndsTheCallWithNoAudioAfter) {
    ASSERT_TRUE(net->connect()) << net->transcripts();
    net->pumpFor(1s);

    const FaultClock::time_point cutAt = FaultClock::now();
    LinkCut cut(net->joiner);
    ASSERT_TRUE(cut.active());
    expectLostInTime(net->host, cutAt, "outage of 12 s");
    expectLostInTime(net->joiner, cutAt, "outage of 12 s");
    net->pumpFor(12s -
                 std::chrono::duration_cast<std::chrono::milliseconds>(FaultClock::now() - cutAt));
    ASSERT_TRUE(cut.restore());
    const std::optional<long> before = hostFrames(*net);
    net->pumpFor(9s);  // past the transport's retransmission 15 s into the silence
    const std::optional<long> after = hostFrames(*net);
    ASSERT_TRUE(before && after) << net->transcripts();
    std::printf("[ figure ] 12 s outage: %ld frames played in the 9 s after the path came back\n",
                *after - *before);
    EXPECT_EQ(*after, *before) << "audio plays under \"Call lost\"";
    const FaultClock::time_point restoredAt = FaultClock::now() - 9s;
    EXPECT_TRUE(net->host.linesStarting("state ", restoredAt).empty()) << net->transcripts();
    EXPECT_TRUE(net->joiner.linesStarting("state ", restoredAt).empty()) << net->transcripts();
}

// A peer that vanishes in the last moments of set-up, before or as the channel opens: the
// other side must not be left waiting. Measured from a reference call, the kills fall every
// 10 ms across the last 200 ms before the joiner showed "Connected" (from "Join" on when the
// set-up is quicker), alternating sides; a few pairs of peers run at once, each on a cable of
// its own.
struct SetUpKill {
    Side killed;
    std::chrono::milliseconds after;  // from the joiner's "start"
};

struct SetUpKillOutcome {
    bool started = false;
    bool sawConnecting = false;  // the survivor reached "Connecting..." or further
    std::optional<double> lostAfterMs;
    bool stillListening = false;  // a surviving host that never took an answer
    std::string transcript;
};

SetUpKillOutcome runSetUpKill(const SetUpKill& kill, int cable) {
    SetUpKillOutcome outcome;
    TwoHosts pair({}, {}, cable);
    if (!pair.ready() || !pair.startHost()) {
        outcome.transcript = pair.transcripts();
        return outcome;
    }
    outcome.started = true;
    const FaultClock::time_point started = FaultClock::now();
    pair.joiner.send("start");
    pair.pumpUntil([&] { return FaultClock::now() - started >= kill.after; }, kill.after + 1s);
    const FaultClock::time_point killedAt = FaultClock::now();
    CallPeer& survivor = kill.killed == Side::Host ? pair.joiner : pair.host;
    (kill.killed == Side::Host ? pair.host : pair.joiner).crash();
    const std::optional<ToolLine> lost = pair.await(survivor, "state Call lost", killedAt, 13s);
    if (lost) {
        outcome.lostAfterMs = millisecondsBetween(killedAt, lost->at);
    }
    outcome.sawConnecting = survivor.find("state Connecting...", started).has_value() ||
                            survivor.find("state Connected", started).has_value();
    outcome.stillListening = !lost && survivor.listensOnSignalingPort();
    outcome.transcript = pair.transcripts();
    return outcome;
}

TEST_F(CallFaults, PeerKilledInTheLastMomentsOfSetUpIsReportedWithinElevenSeconds) {
    // The reference: how long this machine takes from "Join" to the joiner's "Connected".
    const FaultClock::time_point since = FaultClock::now();
    ASSERT_TRUE(net->connect()) << net->transcripts();
    const std::optional<ToolLine> connected = net->joiner.find("state Connected", since);
    ASSERT_TRUE(connected);
    const std::optional<ToolLine> joinerStart = net->joiner.find("state Signaling...", since);
    ASSERT_TRUE(joinerStart);
    const double setUpMs = millisecondsBetween(joinerStart->at, connected->at);
    net.reset();

    constexpr int kSteps = 20;
    constexpr int kAtOnce = 5;
    std::vector<SetUpKill> kills;
    for (int step = 0; step < kSteps; ++step) {
        // A set-up shorter than 200 ms is covered whole, and the call's first moments too.
        const double atMs = std::max(setUpMs, 200.0) - 200.0 + 10.0 * step;
        kills.push_back({step % 2 == 0 ? Side::Host : Side::Joiner,
                         std::chrono::milliseconds(static_cast<long>(atMs))});
    }
    std::vector<SetUpKillOutcome> outcomes(kills.size());
    for (size_t first = 0; first < kills.size(); first += kAtOnce) {
        std::vector<std::thread> pairs;
        for (size_t i = first; i < std::min(kills.size(), first + kAtOnce); ++i) {
            pairs.emplace_back(
                [&, i] { outcomes[i] = runSetUpKill(kills[i], static_cast<int>(i - first) + 1); });
        }
        for (std::thread& pair : pairs) {
            pair.join();
        }
    }
    std::printf("[ figure ] reference set-up %.0f ms; kills and what the survivor showed:\n",
                setUpMs);
    for (size_t i = 0; i < kills.size(); ++i) {
        const SetUpKill& kill = kills[i];
        const SetUpKillOutcome& outcome = outcomes[i];
        std::printf("[ figure ]   %s killed %ld ms after Join: %s\n", sideName(kill.killed),
                    static_cast<long>(kill.after.count()),
                    outcome.lostAfterMs
                        ? ("Call lost after " +
                           std::to_string(static_cast<long>(*outcome.lostAfterMs)) + " ms")
                              .c_str()
                    : outcome.stillListening ? "still listening for a joiner"
                                             : "nothing");
        ASSERT_TRUE(outcome.started) << outcome.transcript;
        // A host that never took the dead joiner's answer rightly goes on listening.
        const bool hostWaitsOn =
            kill.killed == Side::Joiner && !outcome.sawConnecting && outcome.stillListening;
        if (hostWaitsOn) {
            continue;
        }
        ASSERT_TRUE(outcome.lostAfterMs)
            << sideName(kill.killed) << " killed at " << kill.after.count() << " ms\n"
            << outcome.transcript;
        EXPECT_LE(*outcome.lostAfterMs, 11000.0) << outcome.transcript;
    }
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
    // STUN at an address nobody holds: that side's gathering waits its full 500 ms.
    bool hostSilentStun;
    bool joinerSilentStun;
    // Pressed this long after the moment is reached: past the first certificate, in gathering.
    std::chrono::milliseconds pause;
};

const EndPhase kEndPhases[] = {
    {"HostPreparingItsOffer", Side::Host, true, false, false, Moment::HostPreparing, false, false,
     0ms},
    {"HostGatheringFromASilentStunServer", Side::Host, true, false, false, Moment::HostPreparing,
     true, false, 250ms},
    {"HostListeningForAJoiner", Side::Host, true, false, false, Moment::HostListening, false, false,
     0ms},
    {"HostAsTheJoinerSaysHello", Side::Host, true, true, false, Moment::JoinerSignaling, false,
     false, 0ms},
    {"HostWhileTheJoinerAnswers", Side::Host, true, true, false, Moment::JoinerConnecting, false,
     false, 0ms},
    {"HostWhileTheJoinerGathers", Side::Host, true, true, false, Moment::JoinerConnecting, false,
     true, 250ms},
    {"JoinerWhileConnecting", Side::Joiner, true, true, false, Moment::JoinerConnecting, false,
     false, 0ms},
    {"JoinerGatheringFromASilentStunServer", Side::Joiner, true, true, false,
     Moment::JoinerConnecting, false, true, 250ms},
    {"JoinerRefusedByAbsentHost", Side::Joiner, false, true, false, Moment::JoinerSignaling, false,
     false, 0ms},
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
    const std::chrono::milliseconds bound = kEndBound;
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
