#pragma once
// The call's resume thread: once the peer has gone silent in a connected call, the two sides
// make a fresh peer link over the host's signaling endpoint and switch the call to it as soon
// as it opens. The host keeps a standby link with its offer ready; the joiner connects again
// every 500 ms with the call's token until it is back, the old link is heard again, or the
// call is lost or stopped. Both return once stop() is asked.

namespace duetline {

class CallSession;

void runHostResume(CallSession& session);
void runJoinResume(CallSession& session);

}  // namespace duetline
