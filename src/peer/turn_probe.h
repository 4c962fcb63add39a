#pragma once
// Whether the TURN relay answers at all, asked on a thread of its own while the link is built.
// libnice drops the STUN server's reply whenever a TURN server shares its socket (the relay's
// validation comes first and refuses it; see docs/libnice-stun-beside-turn.md), so the link
// gives libnice only one of the two: the relay when it answers (its allocation brings the
// public address too), the STUN server when it does not. A relay that does not answer thus
// costs the call neither its public address nor its gathering time.

#include <chrono>
#include <memory>

#include "peer/ice_servers.h"

namespace duetline {

class TurnProbe {
public:
    // Over UDP a STUN Binding request (any reply counts, an error too: the relay is there);
    // over TCP and TLS a connection. Starts at once.
    static std::shared_ptr<TurnProbe> start(const IceServerUrl& relay);

    // True once the relay answered; false when it did not within `limit`, or after cancel().
    // Any thread; the first verdict stays.
    bool wait(std::chrono::milliseconds limit);

    // Wakes every wait() now and later with false. Any thread, idempotent.
    void cancel();

    // True for a relay reached over UDP, the one that shares the STUN server's socket.
    static bool sharesStunSocket(const IceServerUrl& relay);

    struct State;

private:
    explicit TurnProbe(std::shared_ptr<State> probeState);
    std::shared_ptr<State> state_;
};

}  // namespace duetline
