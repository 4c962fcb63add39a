#pragma once
// The joiner's set-up: peer link, connect to the host's signaling endpoint, greet, take the
// offer, answer it. Runs on the session's procedure thread and always ends by itself, after
// at most the connect, offer and gathering waits in a row, or at once when the session is
// stopped: every one of those waits ends on the session's `ending`.

namespace duetline {

class CallSession;

void runJoinProcedure(CallSession& session);

}  // namespace duetline
