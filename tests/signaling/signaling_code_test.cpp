// A host that asks for a call code: only a joiner that ran the code exchange with the right
// code, and confirmed the key over both fingerprints as the host saw them, has its answer
// taken. Everything a man in the middle or a replay could change is tried. Loopback only.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "signaling/call_code.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_limits.h"
#include "signaling/signaling_server.h"
#include "signaling_test_peers.h"

namespace duetline {
namespace {

using testing::Inbox;

const std::string kHostFingerprint = "sha-256 AA:BB:CC:DD";
const std::string kJoinerFingerprint = "sha-256 11:22:33:44";
const std::string kOffer =
    "v=0\r\nm=application 9 UDP/DTLS/SCTP\r\na=fingerprint:" + kHostFingerprint + "\r\n";
const std::string kAnswer =
    "v=0\r\nm=application 9 UDP/DTLS/SCTP\r\na=fingerprint:" + kJoinerFingerprint + "\r\n";

struct CodeHost {
    std::shared_ptr<CallCodeGate> gate = std::make_shared<CallCodeGate>();
    Inbox answers;
    std::unique_ptr<SignalingServer> server;
    uint16_t port = 0;

    bool start() {
        for (int attempt = 0; attempt < 20 && !server; ++attempt) {
            port = testing::freePort();
            server = SignalingServer::create(
                port, [] { return kOffer; }, [this](const std::string& sdp) { answers.push(sdp); },
                nullptr, {}, gate);
        }
        return server != nullptr;
    }
    std::unique_ptr<SignalingClient> connect() const {
        return SignalingClient::connect("127.0.0.1:" + std::to_string(port), 5000);
    }
};

// A joiner's side of the exchange up to the host's offer: the offer, and whether the host's
// confirmation held for what this joiner saw.
struct Greeted {
    std::unique_ptr<SignalingClient> client;
    std::optional<CodeExchange> exchange;
    std::optional<SignalMessage> offer;
    bool hostConfirmed = false;
};

Greeted greet(const CodeHost& host, const std::string& code) {
    Greeted greeted;
    greeted.client = host.connect();
    greeted.exchange = CodeExchange::start(code, CodeRole::Joiner);
    if (!greeted.client || !greeted.exchange) {
        return greeted;
    }
    SignalMessage hello;
    hello.code = greeted.exchange->share();
    greeted.client->sendHello(hello);
    greeted.offer = greeted.client->waitForOfferMessage(5000);
    greeted.hostConfirmed =
        greeted.offer && greeted.offer->code && greeted.offer->confirm &&
        greeted.exchange->finish(*greeted.offer->code) &&
        greeted.exchange->confirms(CodeRole::Host, sdpFingerprint(*greeted.offer->sdp), "",
                                   *greeted.offer->confirm);
    return greeted;
}

SignalMessage confirmedAnswer(const Greeted& greeted, const std::string& hostFingerprint,
                              const std::string& joinerFingerprint) {
    SignalMessage answer;
    answer.sdp = kAnswer;
    answer.confirm =
        greeted.exchange->confirmation(CodeRole::Joiner, hostFingerprint, joinerFingerprint);
    return answer;
}

std::string endReasonWithin(const SignalingClient& client, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (client.endReason().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return client.endReason();
}

TEST(SignalingCodeTest, OnlyTheRightCodeConfirmedOverBothFingerprintsIsTaken) {
    CodeHost host;
    ASSERT_TRUE(host.start());
    const std::string code = host.gate->current();

    // No code at all: told so.
    {
        std::unique_ptr<SignalingClient> plain = host.connect();
        ASSERT_TRUE(plain && plain->sendHello());
        EXPECT_FALSE(plain->waitForOffer(5000));
        EXPECT_EQ(plain->endReason(), kCodeRequiredReason);
    }

    // Answers a man in the middle, or a replay, would send: each is refused and the
    // connection closed as a wrong code; none reaches the call.
    struct Forgery {
        const char* name;
        SignalMessage (*answer)(const Greeted& greeted, const Greeted& earlier);
    };
    const Forgery forgeries[] = {
        {"no confirmation",
         [](const Greeted&, const Greeted&) {
             SignalMessage answer;
             answer.sdp = kAnswer;
             return answer;
         }},
        {"the joiner's fingerprint swapped after it confirmed",
         [](const Greeted& greeted, const Greeted&) {
             SignalMessage answer = confirmedAnswer(greeted, kHostFingerprint, kJoinerFingerprint);
             answer.sdp = "v=0\r\nm=application 9 UDP/DTLS/SCTP\r\na=fingerprint:sha-256 66:66\r\n";
             return answer;
         }},
        {"confirmed over another host fingerprint",
         [](const Greeted& greeted, const Greeted&) {
             return confirmedAnswer(greeted, "sha-256 EE:EE", kJoinerFingerprint);
         }},
        {"a confirmation replayed from an earlier connection",
         [](const Greeted&, const Greeted& earlier) {
             return confirmedAnswer(earlier, kHostFingerprint, kJoinerFingerprint);
         }},
    };
    const Greeted earlier = greet(host, code);
    ASSERT_TRUE(earlier.hostConfirmed);
    earlier.client->close();
    for (const Forgery& forgery : forgeries) {
        SCOPED_TRACE(forgery.name);
        // A failure in a row more would replace the code; a success between them resets.
        host.gate->recordSuccess();
        Greeted greeted = greet(host, code);
        ASSERT_TRUE(greeted.hostConfirmed);
        ASSERT_TRUE(greeted.client->sendAnswer(forgery.answer(greeted, earlier)));
        EXPECT_EQ(endReasonWithin(*greeted.client, 5000), kWrongCodeReason);
        EXPECT_TRUE(host.answers.waitFor(0).empty());
    }

    // A wrong code: the host's confirmation does not hold for this joiner, which stops there.
    host.gate->recordSuccess();
    const Greeted wrong = greet(host, code == "000000" ? "111111" : "000000");
    ASSERT_TRUE(wrong.offer.has_value());
    EXPECT_FALSE(wrong.hostConfirmed);

    // The right code, confirmed over what both sides saw: taken.
    Greeted right = greet(host, code);
    ASSERT_TRUE(right.hostConfirmed);
    ASSERT_TRUE(right.client->sendAnswer(
        confirmedAnswer(right, sdpFingerprint(*right.offer->sdp), kJoinerFingerprint)));
    ASSERT_EQ(host.answers.waitFor(1).size(), 1u);
    EXPECT_EQ(host.answers.waitFor(1)[0], kAnswer);
    EXPECT_EQ(host.gate->current(), code);
}

// Every offer is a guess checked offline, so a joiner that takes one and goes away counts as
// a wrong code too: three in a row and the host shows a fresh code. A host without a
// resume does not say it can.
TEST(SignalingCodeTest, OffersTakenAndNeverConfirmedUseTheCodeUp) {
    CodeHost host;
    ASSERT_TRUE(host.start());
    const std::string code = host.gate->current();
    for (int i = 0; i < kWrongCodeLimit; ++i) {
        Greeted guess = greet(host, "123456");
        ASSERT_TRUE(guess.offer.has_value());
        EXPECT_FALSE(guess.offer->canResume);
        guess.client->close();
        guess.client.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (host.gate->current() == code && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(host.gate->current(), code);
}

}  // namespace
}  // namespace duetline
