// The link against an independent WebRTC stack (aiortc) and through a real TURN relay (coturn),
// all inside the test's private network namespace.

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "link_endpoint.h"
#include "peer/peer_link.h"
#include "support/private_network.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::LinkEndpoint;

// Before main, while the process has one thread (see private_network.h).
const bool kPrivateNetwork = test::enterPrivateNetwork();

constexpr const char* kSystemPython = "/usr/bin/python3";
constexpr size_t kCount = 50;

bool canRun(const char* path) {
    return access(path, X_OK) == 0;
}

// The aiortc side sends a text message and kCount pattern messages, then echoes what it gets.
void exchangeWithAiortc(LinkEndpoint& local, test::ChildProcess& peer) {
    ASSERT_TRUE(local.waitOpen());
    ASSERT_TRUE(local.waitMessages(kCount));
    for (size_t i = 0; i < kCount; ++i) {
        const Bytes message = test::patternMessage(i);
        ASSERT_TRUE(local.link->send(message.data(), message.size())) << i;
    }
    ASSERT_TRUE(local.waitMessages(2 * kCount));
    std::this_thread::sleep_for(100ms);
    const std::vector<Bytes> received = local.receivedMessages();
    ASSERT_EQ(received.size(), 2 * kCount);  // the text message never arrived
    for (size_t i = 0; i < 2 * kCount; ++i) {
        ASSERT_EQ(received[i], test::patternMessage(i % kCount)) << i;
    }
    EXPECT_FALSE(test::addressHost(local.link->remoteAddress()).empty());
    local.link->close();
    peer.closeInput();
    EXPECT_EQ(peer.wait(15s), 0);
}

class AiortcInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace (needs root and unshare -n)";
        }
        if (!canRun(kSystemPython)) {
            GTEST_SKIP() << kSystemPython << " is missing";
        }
    }
    std::vector<std::string> command(const char* mode) const {
        return {kSystemPython, std::string(DUETLINE_SOURCE_DIR) + "/tests/peer/aiortc_peer.py",
                mode, std::to_string(kCount)};
    }
};

TEST_F(AiortcInteropTest, AiortcAnswersOurOffer) {
    LinkEndpoint local;
    ASSERT_TRUE(local.link && local.link->openAudioChannel());
    const std::optional<std::string> offer = local.link->createOffer();
    ASSERT_TRUE(offer.has_value());
    test::ChildProcess peer(command("answer"));
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(peer.writeText(test::sdpToLines(*offer)));
    const std::optional<std::string> answer = test::readSdp(peer, 30s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(local.link->applyAnswer(*answer)) << *answer;
    exchangeWithAiortc(local, peer);
}

TEST_F(AiortcInteropTest, WeAnswerAiortcsOffer) {
    test::ChildProcess peer(command("offer"));
    ASSERT_TRUE(peer.running());
    const std::optional<std::string> offer = test::readSdp(peer, 30s);
    ASSERT_TRUE(offer.has_value());
    LinkEndpoint local;
    ASSERT_TRUE(local.link && local.link->applyOffer(*offer)) << *offer;
    const std::optional<std::string> answer = local.link->createAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(peer.writeText(test::sdpToLines(*answer)));
    exchangeWithAiortc(local, peer);
}

// A peer that ends the way a program on SIGTERM does, closing its channel and then its
// connection back to back, is seen to close at once, in either role: the end is an end, not
// the start of an outage.
TEST_F(AiortcInteropTest, APeerClosingChannelAndConnectionBackToBackIsSeenToClose) {
    // Every way a peer can say it is gone: its channel and connection closed back to back, an
    // SCTP ABORT alone, a DTLS close_notify alone.
    const std::pair<const char*, const char*> cases[] = {{"answer", "close"}, {"offer", "close"},
                                                         {"answer", "abort"}, {"offer", "abort"},
                                                         {"answer", "dtls"},  {"offer", "dtls"}};
    for (const auto& [mode, ending] : cases) {
        SCOPED_TRACE(std::string(mode) + ", " + ending);
        LinkEndpoint local;
        test::ChildProcess peer(command(mode));
        ASSERT_TRUE(local.link && peer.running());
        if (std::string(mode) == "answer") {
            ASSERT_TRUE(local.link->openAudioChannel());
            const std::optional<std::string> offer = local.link->createOffer();
            ASSERT_TRUE(offer && peer.writeText(test::sdpToLines(*offer)));
            const std::optional<std::string> answer = test::readSdp(peer, 30s);
            ASSERT_TRUE(answer && local.link->applyAnswer(*answer));
        } else {
            const std::optional<std::string> offer = test::readSdp(peer, 30s);
            ASSERT_TRUE(offer && local.link->applyOffer(*offer));
            const std::optional<std::string> answer = local.link->createAnswer();
            ASSERT_TRUE(answer && peer.writeText(test::sdpToLines(*answer)));
        }
        ASSERT_TRUE(local.waitOpen());
        ASSERT_TRUE(local.waitMessages(kCount));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(peer.writeText(std::string(ending) + "\n"));
        ASSERT_TRUE(local.waitClosed(5s)) << "the peer's end was not seen";
        const double ms =
            std::chrono::duration<double, std::milli>(local.closedTime() - asked).count();
        std::printf("[ figure ] aiortc %s side, %s: seen %.0f ms later\n", mode, ending, ms);
        EXPECT_LT(ms, 1000.0);
        EXPECT_EQ(peer.wait(15s), 0);
    }
}

// Only the relay candidates of a description, so the two links can meet nowhere but at the
// TURN server.
std::string keepRelayCandidates(const std::string& sdp) {
    std::string kept;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        end = end == std::string::npos ? sdp.size() : end + 1;
        const std::string line = sdp.substr(start, end - start);
        if (line.rfind("a=candidate:", 0) != 0 || line.find(" typ relay") != std::string::npos) {
            kept += line;
        }
        start = end;
    }
    return kept;
}

class TurnRelayTest : public ::testing::Test {
protected:
    static constexpr const char* kTurnServer = "/usr/bin/turnserver";
    static constexpr int kPort = 3490;
    static constexpr const char* kPassword = "p@ss:w/rd";

    void SetUp() override {
        if (!kPrivateNetwork) {
            GTEST_SKIP() << "no private network namespace (needs root and unshare -n)";
        }
        if (!canRun(kTurnServer)) {
            GTEST_SKIP() << kTurnServer << " is missing";
        }
        scratch = "/tmp/duetline-turn-" + std::to_string(getpid());
        ASSERT_EQ(std::system(("mkdir -p " + scratch).c_str()), 0);
        const std::string address = test::privateAddress();
        server = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            kTurnServer, "-n", "--listening-ip=" + address, "--relay-ip=" + address,
            "--listening-port=" + std::to_string(kPort), "--lt-cred-mech", "--realm=duet",
            std::string("--user=duet:") + kPassword, "--no-tls", "--no-dtls", "--no-cli",
            "--no-stdout-log", "--log-file=" + scratch + "/turn.log",
            "--pidfile=" + scratch + "/turn.pid", "--db=" + scratch + "/turn.db"});
        ASSERT_TRUE(server->running());
        const std::string probe =
            "ss -Hlun 'sport = :" + std::to_string(kPort) + "' 2>/dev/null | grep -q .";
        bool listening = false;
        for (int i = 0; i < 100 && !listening; ++i) {
            listening = std::system(probe.c_str()) == 0;
            if (!listening) {
                std::this_thread::sleep_for(50ms);
            }
        }
        ASSERT_TRUE(listening) << "turnserver did not start";
    }

    void TearDown() override {
        server.reset();
        if (!scratch.empty()) {
            std::system(("rm -rf " + scratch).c_str());
        }
    }

    AppConfig relayConfig(const std::string& password) const {
        AppConfig config = test::hostOnlyConfig();
        config.turn = TurnSettings{
            true, "turn:" + test::privateAddress() + ":" + std::to_string(kPort) + "?transport=udp",
            "duet", password};
        return config;
    }

    std::string scratch;
    std::unique_ptr<test::ChildProcess> server;
};

TEST_F(TurnRelayTest, ConnectsThroughTheRelay) {
    LinkEndpoint offerer(relayConfig(kPassword));
    LinkEndpoint answerer(relayConfig(kPassword));
    ASSERT_TRUE(offerer.link && answerer.link && offerer.link->openAudioChannel());
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer.has_value());
    ASSERT_NE(offer->find(" typ relay"), std::string::npos) << *offer;
    ASSERT_TRUE(answerer.link->applyOffer(keepRelayCandidates(*offer)));
    const std::optional<std::string> answer = answerer.link->createAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_NE(answer->find(" typ relay"), std::string::npos) << *answer;
    ASSERT_TRUE(offerer.link->applyAnswer(keepRelayCandidates(*answer)));
    ASSERT_TRUE(offerer.waitOpen());
    ASSERT_TRUE(answerer.waitOpen());
    for (size_t i = 0; i < kCount; ++i) {
        const Bytes message = test::patternMessage(i);
        ASSERT_TRUE(answerer.link->send(message.data(), message.size()));
    }
    ASSERT_TRUE(offerer.waitMessages(kCount));
    EXPECT_EQ(offerer.receivedMessages().back(), test::patternMessage(kCount - 1));
    std::printf("relayed link: remote addresses %s / %s\n", offerer.link->remoteAddress().c_str(),
                answerer.link->remoteAddress().c_str());
}

TEST_F(TurnRelayTest, WrongPasswordGetsNoRelay) {
    LinkEndpoint offerer(relayConfig("wrong"));
    LinkEndpoint answerer(relayConfig("wrong"));
    ASSERT_TRUE(offerer.link && answerer.link && offerer.link->openAudioChannel());
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->find(" typ relay"), std::string::npos) << *offer;
    ASSERT_TRUE(answerer.link->applyOffer(keepRelayCandidates(*offer)));
    const std::optional<std::string> answer = answerer.link->createAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->find(" typ relay"), std::string::npos) << *answer;
    ASSERT_TRUE(offerer.link->applyAnswer(keepRelayCandidates(*answer)));
    EXPECT_FALSE(offerer.waitOpen(5s));
}

}  // namespace
}  // namespace duetline
