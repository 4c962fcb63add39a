#pragma once
// What the tests reach of a CallSession beyond its public operations: the watch thread's step
// for a lost call, run without the thread.

#include "call/call_session.h"

namespace duetline {

struct CallSessionProbe {
    // As the watch thread does on "Call lost", once the set-up has returned.
    static void closeLostLink(CallSession& session) {
        session.procedureDone.store(true);
        session.closeLostLink();
    }
};

}  // namespace duetline
