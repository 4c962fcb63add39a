#pragma once
// What the tests reach of a CallSession beyond its public operations: its threads and start
// time, and the supervisor's step for a lost call, run without the thread.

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
    // As the supervisor does on "Call lost", once the set-up has returned.
    static void closeLostLink(CallSession& session) {
        session.procedureDone.store(true);
        session.closeLostLink();
    }
};

}  // namespace duetline
