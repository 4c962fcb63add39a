#pragma once
// The joiner's set-up: peer link, connect to the host's signaling endpoint, greet, take the
// offer, answer it. Runs on the session's procedure thread and always ends by itself, after
// at most the connect, offer and gathering waits in a row.

namespace duetline {

class CallSession;

void runJoinProcedure(CallSession& session);

}  // namespace duetline
