#include "call/call_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "call/call_link.h"
#include "call/call_status.h"

namespace duetline {
namespace {

constexpr CallState kStates[] = {CallState::Idle,      CallState::Signaling, CallState::Connecting,
                                 CallState::Connected, CallState::CallLost,  CallState::Ended};

// Every pair, against the table written out once more by hand: a call moves only forward,
// CallLost gives way only to Ended, and Ended to nothing.
TEST(CallStateChange, FollowsTheTable) {
    const char* const allowed[] = {
        // to: Idle Signaling Connecting Connected CallLost Ended
        "YY..YY",  // from Idle
        ".YYYYY",  // from Signaling
        "..YYYY",  // from Connecting
        "...YYY",  // from Connected
        "....YY",  // from CallLost
        ".....Y",  // from Ended
    };
    for (size_t from = 0; from < 6; ++from) {
        for (size_t to = 0; to < 6; ++to) {
            const bool expected = allowed[from][to] == 'Y';
            SCOPED_TRACE(std::string(callStateText(kStates[from])) + " -> " +
                         callStateText(kStates[to]));
            EXPECT_EQ(mayFollow(kStates[from], kStates[to]), expected);
            std::atomic<CallState> state{kStates[from]};
            EXPECT_EQ(changeState(state, kStates[to]), expected);
            EXPECT_EQ(state.load(), expected ? kStates[to] : kStates[from]);
        }
    }
    EXPECT_FALSE(mayFollow(static_cast<CallState>(17), CallState::Ended));
    EXPECT_FALSE(mayFollow(CallState::Connected, static_cast<CallState>(-1)));
}

// The link's reports in every order that can reach the status: a channel that opens after the
// loss was reported (the connect limit, a refused certificate) leaves the call lost, and a
// close after End leaves it ended.
TEST(CallStateChange, TheLinksReportsNeverUndoALoss) {
    enum class Event { Open, Closed, Rejected, SetupFailed, Stopped };
    struct Case {
        const char* name;
        CallState start;
        std::vector<Event> events;
        CallState end;
        const char* error;
    };
    const char* const kMismatch =
        "connection not established: the peer's certificate does not match";
    const Case cases[] = {
        {"opens", CallState::Connecting, {Event::Open}, CallState::Connected, ""},
        {"opens before the answer is marked",
         CallState::Signaling,
         {Event::Open},
         CallState::Connected,
         ""},
        {"limit, then the channel opens",
         CallState::Connecting,
         {Event::SetupFailed, Event::Open},
         CallState::CallLost,
         "limit"},
        {"refused certificate, then open",
         CallState::Connecting,
         {Event::Rejected, Event::Open},
         CallState::CallLost,
         kMismatch},
        {"closes before it connected",
         CallState::Connecting,
         {Event::Closed},
         CallState::CallLost,
         "not established"},
        {"closes in the call",
         CallState::Connected,
         {Event::Closed, Event::Open},
         CallState::CallLost,
         ""},
        {"closes after End",
         CallState::Connected,
         {Event::Stopped, Event::Closed, Event::Open},
         CallState::Ended,
         ""},
        {"a failure after End",
         CallState::Connecting,
         {Event::Stopped, Event::SetupFailed},
         CallState::Ended,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallStatus status;
        status.state.store(c.start);
        const PeerLinkCallbacks callbacks = callLinkCallbacks(
            status, [] { return std::string("not established"); }, nullptr);
        for (Event event : c.events) {
            switch (event) {
                case Event::Open:
                    callbacks.onOpen();
                    break;
                case Event::Closed:
                    callbacks.onClosed();
                    break;
                case Event::Rejected:
                    callbacks.onPeerRejected();
                    break;
                case Event::SetupFailed:
                    reportSetupFailure(status, "limit");
                    break;
                case Event::Stopped:
                    changeState(status.state, CallState::Ended);
                    break;
            }
        }
        EXPECT_EQ(callStateText(status.state.load()), std::string(callStateText(c.end)));
        EXPECT_EQ(status.errorText.load(), c.error);
    }
}

// Racing writers: however an open and a loss interleave, a lost call stays lost.
TEST(CallStateChange, AnOpenRacingALossNeverWins) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<CallState> state{CallState::Connecting};
        std::thread open([&] { changeState(state, CallState::Connected); });
        std::thread lose([&] { changeState(state, CallState::CallLost); });
        open.join();
        lose.join();
        ASSERT_EQ(state.load(), CallState::CallLost) << "round " << round;
    }
}

}  // namespace
}  // namespace duetline
