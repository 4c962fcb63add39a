// Who may bring an interrupted call back. The joiner's signaling goes over plain ws://, so
// anyone on its cable reads every byte it sends, the resume included; none of it may let a
// third machine take the call over, at any time, and the real joiner must still come back.
// And a joiner resumes only with a host that says it can: a host that speaks only the basic
// protocol never sees a resume.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stranger_network.h"
#include "support/private_network.h"
#include "two_hosts.h"

namespace duetline::test {
namespace {

using namespace std::chrono_literals;

const bool kIsolated = enterPrivateNetwork();

constexpr auto kOutage = 4s;
// How soon after the path comes back the host must hear the joiner again: loose, the figure
// printed is the measure (a few hundred milliseconds on an idle machine).
constexpr auto kResumeBound = 4s;
constexpr double kResumeBoundMs = std::chrono::duration<double, std::milli>(kResumeBound).count();
// A stranger's phase ends on its own within its attempts' limits (4 s for an offer, 5 s for a
// channel, 3 s of tone); this is only the test's guard.
constexpr auto kPhaseWait = 30s;

// The number after "NAME=" in `line`, or -1.
long field(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return -1;
    }
    return std::strtol(line.c_str() + at + name.size() + 2, nullptr, 10);
}

class CallSecurity : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kIsolated) {
            GTEST_SKIP() << "no private network namespace (needs root)";
        }
        if (access(kSystemPython, X_OK) != 0) {
            GTEST_SKIP() << kSystemPython << " is missing";
        }
        char pattern[] = "/tmp/duetline-cable-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        cableDir_ = pattern;
        net = std::make_unique<TwoHosts>();
        ASSERT_TRUE(net->ready()) << "could not build the two namespaces and their cable";
    }

    void TearDown() override {
        scripts_.clear();
        net.reset();
        if (!cableDir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(cableDir_, ignored);
        }
    }

    // Read along with both peers from now on. The scripts are the test's own locals: they are
    // only read while it runs, and forgotten before TearDown.
    void watch(ScriptProcess& script) { scripts_.push_back(&script); }

    // Reads both peers and every watched script until `until` holds or `limit` passes.
    template <typename Condition>
    bool pumpUntil(Condition until, std::chrono::milliseconds limit) {
        return net->pumpUntil(
            [&] {
                for (ScriptProcess* script : scripts_) {
                    script->pump(std::chrono::milliseconds(1));
                }
                return until();
            },
            limit);
    }
    void pumpFor(std::chrono::milliseconds duration) {
        pumpUntil([] { return false; }, duration);
    }
    std::optional<ToolLine> awaitScript(ScriptProcess& script, const std::string& prefix,
                                        FaultClock::time_point since,
                                        std::chrono::milliseconds limit) {
        pumpUntil([&] { return script.first(prefix, since).has_value(); }, limit);
        return script.first(prefix, since);
    }

    // Frames the host's playout has taken from the link so far.
    std::optional<long> hostFrames() {
        const FaultClock::time_point asked = FaultClock::now();
        const std::string prefix = "stats frames ";
        if (!net->host.send("stats") ||
            !pumpUntil([&] { return !net->host.linesStarting(prefix, asked).empty(); }, 2s)) {
            return std::nullopt;
        }
        return std::strtol(net->host.linesStarting(prefix, asked)[0].text.c_str() + prefix.size(),
                           nullptr, 10);
    }

    std::string transcripts() const {
        std::string text = net->transcripts();
        for (const ScriptProcess* script : scripts_) {
            text += "\n" + script->transcript();
        }
        return text;
    }

    std::unique_ptr<TwoHosts> net;
    std::string cableDir_;

private:
    std::vector<ScriptProcess*> scripts_;
};

// Everything the joiner sent to the signaling port, its first join and a resume included, is
// recorded off its cable; a stranger at a third address then sends all of it again, verbatim,
// and every token it could read, first while the call is healthy, then while the joiner is cut
// off and the host holds a standby link for it. Whatever offer it gets it answers with a real
// WebRTC stack, once as itself and once with the joiner's fingerprint and proof copied in, and
// again with the joiner's own answer as it went over the cable.
TEST_F(CallSecurity, StrangerReplayingTheJoinersSignalingNeverTakesTheCallOver) {
    ScriptProcess sniffer(
        "sniffer",
        inNamespaceOf(net->joiner.pid(), {kSystemPython, callScript("cable_sniffer.py"), "duetJ",
                                          std::to_string(kSignalingPort), cableDir_, "180"}));
    ASSERT_TRUE(sniffer.await("ready", {}, 20s)) << sniffer.transcript();
    watch(sniffer);
    ASSERT_TRUE(net->connect()) << transcripts();
    pumpFor(1s);

    // The outage the sniffer watches the joiner come back from.
    {
        LinkCut cut(net->joiner);
        ASSERT_TRUE(cut.active());
        pumpFor(kOutage);
        ASSERT_TRUE(cut.restore());
    }
    const FaultClock::time_point firstRestore = FaultClock::now();
    ASSERT_TRUE(net->await(net->host, "resumed", firstRestore, kResumeBound)) << transcripts();
    // Past the 3 s after which the link the resume replaced closes.
    pumpFor(4s);

    const FaultClock::time_point dumped = FaultClock::now();
    ASSERT_TRUE(sniffer.send("dump"));
    const std::optional<ToolLine> streams = awaitScript(sniffer, "streams ", dumped, 5s);
    ASSERT_TRUE(streams) << transcripts();
    const long streamCount =
        std::strtol(streams->text.c_str() + std::strlen("streams "), nullptr, 10);
    std::printf("[ figure ] the sniffer recorded %ld signaling connections of the joiner\n",
                streamCount);
    // The first join and at least the resume.
    ASSERT_GE(streamCount, 2) << transcripts();

    StrangerNetwork stranger(net->host, {kSystemPython, callScript("stranger_peer.py"), cableDir_,
                                         kStrangerHostAddress, std::to_string(kSignalingPort)});
    ASSERT_TRUE(stranger.ready()) << stranger.process.transcript();
    watch(stranger.process);

    // (i) While the call is healthy.
    const FaultClock::time_point healthyAt = FaultClock::now();
    ASSERT_TRUE(stranger.process.send("replay healthy"));
    const std::optional<ToolLine> healthyDone =
        awaitScript(stranger.process, "done healthy", healthyAt, kPhaseWait);
    ASSERT_TRUE(healthyDone) << transcripts();
    EXPECT_TRUE(net->host.linesStarting("state ", healthyAt).empty()) << transcripts();

    // (ii) While only the stranger can reach the host.
    const FaultClock::time_point cutAt = FaultClock::now();
    std::optional<long> framesSilent;
    std::optional<long> framesCutEnd;
    {
        LinkCut cut(net->joiner);
        ASSERT_TRUE(cut.active());
        ASSERT_TRUE(stranger.process.send("replay outage"));
        // What is still in the jitter buffer plays out within the first second.
        pumpFor(1500ms);
        framesSilent = hostFrames();
        pumpUntil([&] { return FaultClock::now() - cutAt >= kOutage; }, kOutage);
        framesCutEnd = hostFrames();
        ASSERT_TRUE(cut.restore());
    }
    const FaultClock::time_point restoredAt = FaultClock::now();
    // Whatever the stranger could do, it has done by then (the tools are read all along).
    const std::optional<ToolLine> outageDone =
        awaitScript(stranger.process, "done outage", cutAt, kPhaseWait);
    ASSERT_TRUE(outageDone) << transcripts();
    for (const ToolLine& line : stranger.process.linesStarting("learned ")) {
        std::printf("[ figure ] stranger %s\n", line.text.c_str());
    }
    for (const ToolLine* done : {&*healthyDone, &*outageDone}) {
        std::printf("[ figure ] stranger %s\n", done->text.c_str());
    }
    // The stranger's every channel, whichever phase and variant.
    EXPECT_TRUE(stranger.process.linesStarting("open ").empty())
        << "the stranger got a data channel to the host\n"
        << transcripts();
    for (const ToolLine& line : net->host.linesStarting("resumed", cutAt)) {
        EXPECT_TRUE(line.at >= restoredAt)
            << "the host took a link while only the stranger could reach it, "
            << millisecondsBetween(cutAt, line.at) << " ms into the outage\n"
            << transcripts();
    }
    ASSERT_TRUE(framesSilent && framesCutEnd) << transcripts();
    std::printf("[ figure ] host frames played in the last %.0f ms of the outage: %ld\n",
                millisecondsBetween(cutAt + 1500ms, restoredAt), *framesCutEnd - *framesSilent);
    EXPECT_EQ(*framesCutEnd, *framesSilent) << "the host played the stranger\n" << transcripts();

    // The real joiner comes back.
    const std::optional<ToolLine> resumed = net->await(net->host, "resumed", restoredAt, 10s);
    ASSERT_TRUE(resumed) << "the joiner did not come back\n" << transcripts();
    const std::optional<long> before = hostFrames();
    pumpFor(1s);
    const std::optional<long> after = hostFrames();
    ASSERT_TRUE(before && after) << transcripts();
    const double resumeMs = millisecondsBetween(restoredAt, resumed->at);
    std::printf(
        "[ figure ] with a stranger replaying the joiner's signaling, the host hears the joiner "
        "again %.0f ms after the path came back, then plays %ld frames in 1 s\n",
        resumeMs, *after - *before);
    EXPECT_LE(resumeMs, kResumeBoundMs);
    EXPECT_GT(*after - *before, 25) << "the audio did not come back\n" << transcripts();
    EXPECT_TRUE(net->host.linesStarting("state ", cutAt).empty()) << transcripts();
}

// A host of another make that knows nothing of resuming (no "can_resume" in its offer) keeps
// the call it has: the joiner rides out an outage without greeting it again to resume or
// sending a second answer.
TEST_F(CallSecurity, JoinerNeverResumesWithAHostThatDoesNotOfferIt) {
    // The host's namespace, with the other make's host in place of our own (left unstarted).
    ScriptProcess plainHost(
        "plain host", inNamespaceOf(net->host.pid(), {kSystemPython, callScript("plain_host.py"),
                                                      std::to_string(kSignalingPort)}));
    ASSERT_TRUE(plainHost.await("ready", {}, 20s)) << plainHost.transcript();
    watch(plainHost);

    const FaultClock::time_point started = FaultClock::now();
    ASSERT_TRUE(net->joiner.send("start"));
    ASSERT_TRUE(pumpUntil(
        [&] {
            return net->joiner.find("state Connected", started) &&
                   plainHost.first("channel open", started);
        },
        20s))
        << transcripts();
    pumpFor(1s);

    const FaultClock::time_point cutAt = FaultClock::now();
    {
        LinkCut cut(net->joiner);
        ASSERT_TRUE(cut.active());
        pumpFor(kOutage);
        EXPECT_TRUE(net->joiner.find("interrupted", cutAt)) << transcripts();
        ASSERT_TRUE(cut.restore());
    }
    // A resume-capable joiner tries every 500 ms: a dozen chances to.
    pumpFor(6s);

    const FaultClock::time_point asked = FaultClock::now();
    ASSERT_TRUE(plainHost.send("stats"));
    const std::optional<ToolLine> stats = awaitScript(plainHost, "stats ", asked, 5s);
    ASSERT_TRUE(stats) << transcripts();
    std::printf("[ figure ] plain host after a 4 s outage: %s\n", stats->text.c_str());
    EXPECT_EQ(field(stats->text, "answers"), 1) << transcripts();
    EXPECT_EQ(field(stats->text, "resume_hellos"), 0) << transcripts();
    // What the joiner queued while nothing was delivered arrives in one go once the old link
    // is back: no more than a fraction of a second of audio (50 frames a second), not the
    // whole outage.
    EXPECT_LE(field(stats->text, "burst"), 25) << transcripts();
}

}  // namespace
}  // namespace duetline::test
