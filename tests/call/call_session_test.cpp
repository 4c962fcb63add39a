#include "call/call_session.h"
#include "call/call_session_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace duetline {
namespace {

// The session keeps writing to the caller's `status` after this returns, so `status` must live
// longer than the session.
std::unique_ptr<CallSession> makeSession(CallRole role, CallStatus& status) {
    AppConfig config;
    config.stun.clear();  // no ICE servers: nothing looks outside the test's network
    return role == CallRole::Host ? CallSession::createHost(8080, config, status)
                                  : CallSession::createJoiner("127.0.0.1:1", config, status);
}

const CallRole kRoles[] = {CallRole::Host, CallRole::Joiner};

// Broken contracts stop a debug or sanitizer build with their message; a release build, where
// the checks are off, stays safe instead.
#ifndef NDEBUG
constexpr bool kChecksOn = true;
#else
constexpr bool kChecksOn = false;
#endif

// A second start() and a missing stop() must each end the process, so both run in death-test
// children and the test process itself carries on.
TEST(CallSessionContract, BrokenContractsStopWithTheirMessage) {
    if (!kChecksOn) {
        GTEST_SKIP() << "contract checks are off in release builds";
    }
    // Sessions start threads, and a plain fork copies only the calling thread. The "threadsafe"
    // style runs the test binary afresh for each death test instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (CallRole role : kRoles) {
        EXPECT_DEATH(
            {
                CallStatus status;
                auto session = makeSession(role, status);
                session->start();
                session->start();
            },
            "contract broken: CallSession::start\\(\\) called a second time");
        // The reset() is inside the statement so that the destructor runs in the child, where its
        // message can be matched. The pattern is a regular expression, hence the escaped
        // parentheses.
        EXPECT_DEATH(
            {
                CallStatus status;
                auto session = makeSession(role, status);
                session->start();
                session.reset();
            },
            "contract broken: a started CallSession is destroyed without stop\\(\\)");
    }
}

TEST(CallSessionContract, ReleaseBuildsStaySafeWhenContractsAreBroken) {
    if (kChecksOn) {
        GTEST_SKIP() << "contract checks stop debug and sanitizer builds instead";
    }
    for (CallRole role : kRoles) {
        CallStatus status;
        auto session = makeSession(role, status);
        session->start();
        const auto firstStart = CallSessionProbe::startTime(*session);

        status.state = CallState::Connected;
        session->start();
        EXPECT_EQ(status.state.load(), CallState::Connected);
        EXPECT_EQ(CallSessionProbe::startTime(*session), firstStart);

        // Destroyed while started: it stops itself rather than end the process.
        session.reset();
        EXPECT_EQ(status.state.load(), CallState::Ended);
    }
}

TEST(CallSession, SecondStopDoesNothing) {
    for (CallRole role : kRoles) {
        CallStatus status;
        auto session = makeSession(role, status);
        ASSERT_TRUE(session);
        session->start();
        // The set-up runs beside start(): the joiner's, against a closed port, may have
        // failed already.
        const CallState started = status.state.load();
        EXPECT_TRUE(started == CallState::Signaling ||
                    (role == CallRole::Joiner && started == CallState::CallLost))
            << callStateText(started);

        session->stop();
        EXPECT_EQ(status.state.load(), CallState::Ended);
        EXPECT_FALSE(CallSessionProbe::sending(*session));
        EXPECT_FALSE(CallSessionProbe::hasSendThread(*session));
        EXPECT_FALSE(CallSessionProbe::hasProcedureThread(*session));

        status.state = CallState::CallLost;
        session->stop();
        EXPECT_EQ(status.state.load(), CallState::CallLost);
    }
}

TEST(CallSession, OnlyTheJoinerRunsASendThread) {
    CallStatus hostStatus;
    auto host = makeSession(CallRole::Host, hostStatus);
    host->start();
    EXPECT_FALSE(CallSessionProbe::sending(*host));
    EXPECT_FALSE(CallSessionProbe::hasSendThread(*host));
    EXPECT_FALSE(CallSessionProbe::hasEncoder(*host));
    host->stop();

    CallStatus joinerStatus;
    auto joiner = makeSession(CallRole::Joiner, joinerStatus);
    joiner->start();
    EXPECT_TRUE(CallSessionProbe::sending(*joiner));
    EXPECT_TRUE(CallSessionProbe::hasSendThread(*joiner));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    joiner->stop();
    EXPECT_FALSE(CallSessionProbe::hasSendThread(*joiner));
}

TEST(CallSession, StopEndsWhateverTheStateWas) {
    const CallState before[] = {CallState::Idle, CallState::Signaling, CallState::Connecting,
                                CallState::Connected, CallState::CallLost};
    for (CallState state : before) {
        CallStatus status;
        auto session = makeSession(CallRole::Joiner, status);
        session->start();
        // Written after start(), which sets the state itself and would overwrite it. CallLost is
        // among the cases: a first stop() replaces it with Ended, while a second stop() leaves it
        // alone.
        status.state = state;
        session->stop();
        EXPECT_EQ(status.state.load(), CallState::Ended) << static_cast<int>(state);
    }
}

TEST(CallSession, MuteIsIgnoredOnceStopped) {
    CallStatus status;
    auto session = makeSession(CallRole::Joiner, status);
    session->start();
    session->setMuted(true);
    EXPECT_TRUE(status.muted.load());
    session->stop();
    session->setMuted(false);
    // Still true from before stop(): the later setMuted(false) must not reach the status.
    EXPECT_TRUE(status.muted.load());
}

TEST(CallSession, UnstartedSessionCanBeStoppedAndDestroyed) {
    for (CallRole role : kRoles) {
        CallStatus status;
        auto session = makeSession(role, status);
        session->stop();
        EXPECT_EQ(status.state.load(), CallState::Ended);
    }
    CallStatus status;
    auto never = makeSession(CallRole::Joiner, status);
    never.reset();  // the one session destroyed without stop(): it never started
    // Unlike stop(), destroying a session that never started leaves the state untouched, here at
    // its initial Idle.
    EXPECT_EQ(status.state.load(), CallState::Idle);
}

TEST(CallSession, ElapsedMillisecondsCountFromStart) {
    CallStatus status;
    auto session = makeSession(CallRole::Host, status);
    session->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const uint32_t elapsed = session->elapsedMs();
    EXPECT_GE(elapsed, 30u);
    // The wide limit allows for a slow machine yet still catches a wrong unit: 30 ms counted in
    // microseconds would be at least 30000 and fail.
    EXPECT_LT(elapsed, 30000u);
    session->stop();
}

// Ended is final for reportLinkLost(): a loss noticed after the call was ended must not turn it
// into a lost call. The other states listed become, or stay, CallLost.
TEST(CallStatusRules, LossNeverOverwritesEnded) {
    struct Case {
        CallState before;
        CallState after;
    };
    const Case cases[] = {
        {CallState::Signaling, CallState::CallLost}, {CallState::Connecting, CallState::CallLost},
        {CallState::Connected, CallState::CallLost}, {CallState::CallLost, CallState::CallLost},
        {CallState::Ended, CallState::Ended},
    };
    for (const Case& c : cases) {
        CallStatus status;
        status.state = c.before;
        reportLinkLost(status);
        EXPECT_EQ(status.state.load(), c.after) << static_cast<int>(c.before);
    }
}

TEST(CallStatusRules, SetupFailureWritesTheTextThenTheState) {
    CallStatus status;
    status.state = CallState::Signaling;
    // A failed setup ends in the same CallLost state as a lost link, with the message kept word
    // for word in errorText.
    reportSetupFailure(status, "peer initialization failed");
    EXPECT_EQ(status.errorText.load(), "peer initialization failed");
    EXPECT_EQ(status.state.load(), CallState::CallLost);
}

TEST(CallStateText, EveryStateAndAnUnknownValue) {
    const std::pair<CallState, const char*> cases[] = {
        {CallState::Idle, "Idle"},
        {CallState::Signaling, "Signaling..."},
        {CallState::Connecting, "Connecting..."},
        {CallState::Connected, "Connected"},
        {CallState::CallLost, "Call lost"},
        {CallState::Ended, "Ended"},
        {static_cast<CallState>(6), "Unknown"},
        {static_cast<CallState>(-1), "Unknown"},
    };
    // The two cast values match no named state and must give "Unknown". EXPECT_STREQ compares the
    // characters, where EXPECT_EQ would compare the pointers.
    for (const auto& [state, text] : cases) {
        EXPECT_STREQ(callStateText(state), text);
    }
}

}  // namespace
}  // namespace duetline
