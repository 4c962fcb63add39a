#pragma once
// The address of the STUN server, looked up on a thread of its own so that a name which does
// not resolve, or a resolver that does not answer, costs the call a bounded and cancellable
// wait instead of the whole candidate-gathering limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peer/ice_servers.h"

namespace duetline {

class StunLookup {
public:
    // Starts resolving the hosts at once, one after the other until one resolves (an IP
    // literal resolves at once).
    static std::shared_ptr<StunLookup> start(std::vector<StunHost> hosts);

    // "stun://address:port" of the first host that resolved, for webrtcbin, or empty when
    // none did within `limit` or cancel() was called. Any thread; the first answer stays.
    std::string wait(std::chrono::milliseconds limit);

    // Wakes every wait() now and later with an empty answer. Any thread, idempotent.
    void cancel();

    struct State;

private:
    explicit StunLookup(std::shared_ptr<State> lookupState);
    std::shared_ptr<State> state_;
};

}  // namespace duetline
