#pragma once
// The host's set-up: the signaling endpoint, listening at once, then the peer link and the one
// offer every joiner receives (a "hello" that comes first waits for it). Runs on the session's
// procedure thread and ends once the offer is out (or set-up failed, or the session is stopped,
// which ends the link's waits at once); the rest of the call runs on the link's and the
// endpoint's callbacks.

namespace duetline {

class CallSession;

void runHostProcedure(CallSession& session);

}  // namespace duetline
