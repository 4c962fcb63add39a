// The resume's link switch against fake links, in milliseconds: a standby takes the call over
// only from the call's own link and only while the call is connected and not being stopped;
// the old link's messages end before the new one's are filed; the old link closes only after
// the grace, and only once a send still holding it has let go, and never on that sender's
// thread. A link lost during the set-up closes only once the set-up has returned.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "call/call_session.h"
#include "call/call_session_probe.h"
#include "call/fake_link.h"
#include "call/standby_link.h"

namespace duetline {
namespace {

using test::FakeLink;
using test::FakeLinks;

// A host session in a connected call on a fake link, its threads never started.
struct ConnectedCall {
    CallStatus status;
    std::unique_ptr<CallSession> session = CallSession::createHost(0, AppConfig{}, status);
    FakeLinks links;
    FakeLink* first = nullptr;  // the call's link; the session owns it

    ConnectedCall() {
        session->setLinkFactory(links.factory());
        auto link = std::make_unique<FakeLink>();
        first = link.get();
        session->publishLink(std::move(link));
        status.state.store(CallState::Connected);
        status.interruptedMs.store(4000);
    }
    ~ConnectedCall() { session->closeReplacedLinks(true); }
};

TEST(LinkSwitch, AStandbyTakesTheCallOverInOrder) {
    ConnectedCall call;
    std::vector<uint8_t> filed;
    std::unique_ptr<StandbyLink> standby = StandbyLink::create(
        *call.session, [&filed](const uint8_t* data, size_t) { filed.push_back(data[0]); });
    ASSERT_TRUE(standby);
    ASSERT_EQ(call.links.count(), 1u);
    FakeLink& fresh = *call.links.at(0);
    bool firstClosed = false;
    call.first->onClose = [&firstClosed] { firstClosed = true; };

    fresh.message(1);  // the old link may still be filing: dropped
    fresh.closeFromPeer();
    EXPECT_TRUE(standby->failed()) << "a standby's close only marks it failed";
    EXPECT_EQ(call.status.state.load(), CallState::Connected);
    fresh.open();
    EXPECT_TRUE(standby->opened());

    ASSERT_TRUE(standby->adopt());
    EXPECT_EQ(call.session->link().get(), &fresh);
    EXPECT_TRUE(call.first->detached.load()) << "the old link files nothing more";
    EXPECT_FALSE(firstClosed) << "closed at once it would tell the peer, still on it, 'closed'";
    EXPECT_EQ(call.status.interruptedMs.load(), 0u);
    fresh.message(2);
    EXPECT_EQ(filed, std::vector<uint8_t>{2});

    call.session->closeReplacedLinks(false);
    EXPECT_FALSE(firstClosed) << "within the grace";
    call.session->closeReplacedLinks(true);
    EXPECT_TRUE(firstClosed);

    fresh.closeFromPeer();  // once adopted its close is the call's
    EXPECT_EQ(call.status.state.load(), CallState::CallLost);
}

// Nothing changes hands once the call is lost (whatever its link reports after), once its link
// has been taken out of use as a lost call's is, or once the session is being stopped; the
// standby is then closed, and a stop cancels its waits.
TEST(LinkSwitch, IsRefusedOnceTheCallIsLostOrStopping) {
    enum class Case { Lost, LinkTakenOutOfUse, Stopping };
    for (const Case c : {Case::Lost, Case::LinkTakenOutOfUse, Case::Stopping}) {
        SCOPED_TRACE(static_cast<int>(c));
        ConnectedCall call;
        std::unique_ptr<StandbyLink> standby = StandbyLink::create(*call.session, {});
        ASSERT_TRUE(standby);
        FakeLink& fresh = *call.links.at(0);
        bool freshClosed = false;
        fresh.onClose = [&freshClosed] { freshClosed = true; };
        fresh.open();
        if (c == Case::Lost) {
            reportLinkLost(call.status);
        } else if (c == Case::LinkTakenOutOfUse) {
            // The supervisor's step on a loss, before the state says so here.
            CallSessionProbe::closeLostLink(*call.session);
            EXPECT_TRUE(call.first->closed.load());
        } else {
            CallSessionProbe::askToStop(*call.session);
            EXPECT_TRUE(fresh.cancelled.load()) << "a stop ends the standby's waits";
        }
        EXPECT_FALSE(standby->adopt());
        EXPECT_EQ(call.session->setupLink(), call.first);
        EXPECT_EQ(call.session->link().get(), c == Case::LinkTakenOutOfUse ? nullptr : call.first);
        EXPECT_EQ(call.first->detached.load(), c == Case::LinkTakenOutOfUse);
        standby.reset();
        EXPECT_TRUE(freshClosed);
    }
}

// A call lost during its set-up: the link is taken out of use and its waits end at once, but the
// procedure still uses it until it returns, so it is closed only then, by the procedure thread.
TEST(LinkSwitch, ALinkLostDuringSetUpClosesOnlyOnceTheSetUpReturns) {
    ConnectedCall call;
    CallSessionProbe::closeLostLinkDuringSetUp(*call.session);
    EXPECT_EQ(call.session->link(), nullptr);
    EXPECT_TRUE(call.first->cancelled.load());
    EXPECT_FALSE(call.first->closed.load()) << "closed under the set-up";
    CallSessionProbe::procedureReturns(*call.session);
    EXPECT_TRUE(call.first->closed.load());
}

// A send that took the old link before the switch still holds it: the closer waits for it,
// and the link is destroyed by the closer, not by the sender.
TEST(LinkSwitch, TheOldLinkClosesOnlyOnceASenderHoldingItLetsGo) {
    ConnectedCall call;
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    bool releasedAtClose = false;
    std::thread::id destroyedOn;
    call.first->onClose = [&] { releasedAtClose = released.load(); };
    call.first->onDestroyed = [&destroyedOn] { destroyedOn = std::this_thread::get_id(); };
    std::thread sender([&] {
        std::shared_ptr<LinkPort> link = call.session->link();
        holding.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        link->send(nullptr, 0);
        released.store(true);
    });
    while (!holding.load()) {
        std::this_thread::yield();
    }
    std::unique_ptr<StandbyLink> standby = StandbyLink::create(*call.session, {});
    ASSERT_TRUE(standby);
    call.links.at(0)->open();
    ASSERT_TRUE(standby->adopt());
    call.session->closeReplacedLinks(true);
    sender.join();
    EXPECT_TRUE(releasedAtClose) << "closed under a send";
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace duetline
