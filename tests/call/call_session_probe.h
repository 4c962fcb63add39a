#pragma once
// What the tests reach of a CallSession beyond its public operations: its threads, start time,
// encoder and playout, stop()'s request alone, and the supervisor's step for a lost call, run
// without the thread.

#include "call/call_session.h"

namespace duetline {

struct CallSessionProbe {
    static bool sending(const CallSession& session) { return session.running_.load(); }
    static bool hasSendThread(const CallSession& session) { return session.sendThread_.joinable(); }
    static bool hasProcedureThread(const CallSession& session) {
        return session.procedureThread_.joinable();
    }
    static CallSession::Clock::time_point startTime(const CallSession& session) {
        return session.startTime_;
    }
    static bool hasEncoder(const CallSession& session) { return session.encoder_.has_value(); }
    static const PlaybackAdapter& playbackAdapter(const CallSession& session) {
        return session.playbackAdapter_;
    }
    // What stop() asks first, without the rest of it: every wait of the call ends.
    static void askToStop(CallSession& session) { session.ending_.request_stop(); }
    // As the supervisor does on "Call lost", once the set-up has returned.
    static void closeLostLink(CallSession& session) {
        session.procedureDone_.store(true);
        session.closeLostLink();
    }
    // The same while the set-up is still running, and the procedure thread's return after it.
    static void closeLostLinkDuringSetUp(CallSession& session) { session.closeLostLink(); }
    static void procedureReturns(CallSession& session) { session.procedureReturned(); }
};

}  // namespace duetline
