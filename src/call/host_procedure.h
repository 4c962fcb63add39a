#pragma once
// The host's set-up: peer link, the one offer every joiner receives, then the signaling
// endpoint. Runs on the session's procedure thread and ends once the endpoint listens (or
// set-up failed, or the session is stopped, which ends the link's waits at once); the rest of
// the call runs on the link's and the endpoint's callbacks.

namespace duetline {

class CallSession;

void runHostProcedure(CallSession& session);

}  // namespace duetline
