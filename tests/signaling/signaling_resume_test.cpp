// The call's own joiner coming back after its network was cut: while the host is in a call, a
// "hello" carrying the right token on a new connection gets the standby offer and its answer
// reaches the standby; any other "hello" is still told the host is busy. Loopback only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "signaling/signaling_client.h"
#include "signaling/signaling_server.h"
#include "signaling_test_peers.h"

namespace duetline {
namespace {

using testing::Inbox;

// The two offers differ in their text, so comparing a received offer with one of them shows which
// path the server took.
const std::string kOffer = "v=0\r\no=- 42 1 IN IP4 127.0.0.1\r\nm=application 9 UDP/DTLS/SCTP\r\n";
const std::string kStandbyOffer = "v=0\r\no=- 43 1 IN IP4 127.0.0.1\r\nm=application 9 x\r\n";
const std::string kToken = "Yh3kPq9sLm2TzW8bVn4cRd6f";

struct ResumingHost {
    std::atomic<bool> inCall{false};
    std::mutex mutex;
    std::string standbyOffer;    // "" until made
    std::string token = kToken;  // the call's, under the mutex
    Inbox answers;
    Inbox standbyAnswers;
    std::unique_ptr<SignalingServer> server;
    uint16_t port = 0;

    bool start() {
        SignalingServer::Resume resume{[this](const std::string& offered) {
                                           std::lock_guard lock(mutex);
                                           return offered == token;
                                       },
                                       [this] {
                                           std::lock_guard lock(mutex);
                                           return standbyOffer;
                                       },
                                       [this](const std::string& sdp, const std::string&) {
                                           standbyAnswers.push(sdp);
                                           return true;
                                       }};
        for (int attempt = 0; attempt < 20 && !server; ++attempt) {
            port = testing::freePort();
            server = SignalingServer::create(
                port, [] { return kOffer; },
                [this](const std::string& sdp) {
                    answers.push(sdp);
                    inCall.exchange(true);
                },
                [this] { return inCall.load(); }, resume);
        }
        return server != nullptr;
    }

    std::unique_ptr<SignalingClient> connect() {
        return SignalingClient::connect("127.0.0.1:" + std::to_string(port), 5000);
    }
};

TEST(SignalingResumeTest, TheRightTokenGetsTheStandbyOfferOnceReadyAndItsAnswerGoesToIt) {
    ResumingHost host;
    ASSERT_TRUE(host.start());
    std::unique_ptr<SignalingClient> call = host.connect();
    ASSERT_TRUE(call && call->sendHello());
    ASSERT_EQ(call->waitForOffer(10000), kOffer);
    ASSERT_TRUE(call->sendAnswer("first answer"));
    ASSERT_EQ(host.answers.waitFor(1).size(), 1u);

    // Asked for before the standby exists: the hello waits for it.
    std::unique_ptr<SignalingClient> back = host.connect();
    ASSERT_TRUE(back && back->sendHello(kToken));
    // No offer within 300 ms shows the hello is being held; the same connection is used again
    // below.
    EXPECT_FALSE(back->waitForOffer(300));
    {
        std::lock_guard lock(host.mutex);
        host.standbyOffer = kStandbyOffer;
    }
    // Called after the lock above is released, because the callback that reads the standby offer
    // takes the same mutex.
    host.server->offerReady();
    EXPECT_EQ(back->waitForOffer(10000), kStandbyOffer);
    ASSERT_TRUE(back->sendAnswer("standby answer"));
    ASSERT_EQ(host.standbyAnswers.waitFor(1).size(), 1u);
    EXPECT_EQ(host.standbyAnswers.waitFor(1)[0], "standby answer");
    // One item is already there, so this returns at once; a size still at 1 shows the standby
    // answer did not also reach the ordinary handler.
    EXPECT_EQ(host.answers.waitFor(1).size(), 1u);
    // It is the call's own now: a hello on it is no busy close.
    ASSERT_TRUE(back->sendHello());
    // Gives a busy close time to arrive before the end reason is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(back->endReason(), "");
}

TEST(SignalingResumeTest, AWrongOrMissingTokenInACallIsBusy) {
    ResumingHost host;
    ASSERT_TRUE(host.start());
    {
        // With the standby offer ready from the start, a refusal below must come from the token
        // and not from a missing offer.
        std::lock_guard lock(host.mutex);
        host.standbyOffer = kStandbyOffer;
    }
    std::unique_ptr<SignalingClient> call = host.connect();
    ASSERT_TRUE(call && call->sendHello());
    ASSERT_EQ(call->waitForOffer(10000), kOffer);
    ASSERT_TRUE(call->sendAnswer("first answer"));
    ASSERT_EQ(host.answers.waitFor(1).size(), 1u);

    // The last token is the right one plus one character, so matching only its beginning would
    // fail here.
    for (const std::string& token : {std::string(), std::string("wrong"), kToken + "x"}) {
        std::unique_ptr<SignalingClient> other = host.connect();
        ASSERT_TRUE(other && other->sendHello(token));
        EXPECT_FALSE(other->waitForOffer(10000)) << token;
        EXPECT_EQ(other->endReason(), "host is busy") << token;
    }
    // Waiting for zero items returns immediately with whatever has arrived.
    EXPECT_TRUE(host.standbyAnswers.waitFor(0).empty());
}

// A hello parked until the standby is ready is checked again when it is answered: the call
// may have moved to another token meanwhile (a resume by its own joiner).
TEST(SignalingResumeTest, AParkedHelloWhoseTokenIsNoLongerTheCallsIsBusy) {
    ResumingHost host;
    ASSERT_TRUE(host.start());
    std::unique_ptr<SignalingClient> call = host.connect();
    ASSERT_TRUE(call && call->sendHello());
    const std::optional<SignalMessage> offer = call->waitForOfferMessage(10000);
    ASSERT_TRUE(offer.has_value());
    EXPECT_TRUE(offer->canResume) << "a host that resumes says so in its offer";
    ASSERT_TRUE(call->sendAnswer("first answer"));
    ASSERT_EQ(host.answers.waitFor(1).size(), 1u);

    std::unique_ptr<SignalingClient> parked = host.connect();
    ASSERT_TRUE(parked && parked->sendHello(kToken));
    EXPECT_FALSE(parked->waitForOffer(300));
    {
        std::lock_guard lock(host.mutex);
        host.token = "the token of the resumed link";
        host.standbyOffer = kStandbyOffer;
    }
    host.server->offerReady();
    EXPECT_FALSE(parked->waitForOffer(10000));
    EXPECT_EQ(parked->endReason(), "host is busy");
}

// No answer is sent, so inCall stays false and even the right token leads to kOffer.
TEST(SignalingResumeTest, OutsideACallATokenGetsTheOrdinaryOffer) {
    ResumingHost host;
    ASSERT_TRUE(host.start());
    std::unique_ptr<SignalingClient> client = host.connect();
    ASSERT_TRUE(client && client->sendHello(kToken));
    EXPECT_EQ(client->waitForOffer(10000), kOffer);
}

}  // namespace
}  // namespace duetline
