// A host's whole session on fake links, in milliseconds: the set-up, a joiner's answer over the
// real signaling endpoint on loopback, the supervisor seeing the peer go silent and offering a
// standby link, and "End call" in the middle of that resume. The supervisor ends within its
// step, and nothing of the resume outlives stop(): the standby is cancelled, detached and
// closed, its offer withdrawn. And a set-up step the link refuses, reported with its reason.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "call/call_session.h"
#include "call/fake_link.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_test_peers.h"

namespace duetline {
namespace {

using test::FakeLink;
using test::FakeLinks;

// Bounded: a step that never comes fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

TEST(Supervisor, EndCallInTheMiddleOfAResumeEndsItAndClosesTheStandby) {
    CallStatus status;
    const uint16_t port = testing::freePort();
    std::unique_ptr<CallSession> session = CallSession::createHost(port, AppConfig{}, status);
    FakeLinks links;
    session->setLinkFactory(links.factory());
    session->start();
    ASSERT_TRUE(eventually([&] { return status.listening.load(); }));

    std::unique_ptr<SignalingClient> joiner =
        SignalingClient::connect("127.0.0.1:" + std::to_string(port), 5000);
    ASSERT_TRUE(joiner);
    ASSERT_TRUE(joiner->sendHello());
    ASSERT_TRUE(joiner->waitForOffer(5000));
    ASSERT_TRUE(joiner->sendAnswer("v=0\r\na=ice-ufrag:joiner\r\na=ice-pwd:secret\r\n"));
    ASSERT_TRUE(eventually([&] { return status.state.load() == CallState::Connecting; }));
    FakeLink* first = links.at(0);
    ASSERT_NE(first, nullptr);
    first->open();
    ASSERT_EQ(status.state.load(), CallState::Connected);

    // The peer goes quiet: interrupted, and a standby is offered for its return.
    first->silentMs.store(1500);
    ASSERT_TRUE(eventually([&] {
        return links.count() == 2 && !session->hostStandby().offerText().empty();
    })) << "no standby offered; interrupted "
        << status.interruptedMs.load() << " ms";
    FakeLink* standby = links.at(1);
    bool standbyClosed = false;
    bool standbyDestroyed = false;
    standby->onClose = [&standbyClosed] { standbyClosed = true; };
    standby->onDestroyed = [&standbyDestroyed] { standbyDestroyed = true; };

    session->stop();
    EXPECT_EQ(status.state.load(), CallState::Ended);
    EXPECT_TRUE(standbyClosed) << "the resume's standby was never closed";
    EXPECT_TRUE(standbyDestroyed) << "the resume's standby outlived the call";
    EXPECT_TRUE(session->hostStandby().offerText().empty()) << "its offer is still out";
    EXPECT_EQ(session->link(), nullptr);
    EXPECT_EQ(links.count(), 2u) << "a resume step ran after stop()";
    joiner->close();
}

// A set-up step the link refuses ends the call with the design's words and the link's reason.
TEST(HostSetUp, AnOfferTheLinkCannotMakeSaysWhy) {
    CallStatus status;
    std::unique_ptr<CallSession> session =
        CallSession::createHost(testing::freePort(), AppConfig{}, status);
    FakeLinks links;
    links.onMade = [](FakeLink& link) {
        link.offer.reset();
        link.error = "create-offer: no reply within 10000 ms";
    };
    session->setLinkFactory(links.factory());
    session->start();
    EXPECT_TRUE(eventually([&] { return status.state.load() == CallState::CallLost; }));
    EXPECT_EQ(status.errorText.load(),
              "cannot create offer: create-offer: no reply within 10000 ms");
    EXPECT_FALSE(status.listening.load()) << "a joiner would wait for an offer that never comes";
    session->stop();
}

}  // namespace
}  // namespace duetline
