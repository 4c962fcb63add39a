#include "call/call_link.h"

#include "call/call_session.h"

namespace duetline {

std::string withReason(const char* text, const std::string& reason) {
    return reason.empty() ? std::string(text) : std::string(text) + ": " + reason;
}

std::string notEstablishedText(const CallSession& session) {
    return withReason("connection not established", session.unreachable());
}

PeerLinkCallbacks callLinkCallbacks(
    CallStatus& status, std::function<std::string()> notEstablished,
    std::function<void(const uint8_t* data, size_t size)> onMessage) {
    PeerLinkCallbacks callbacks;
    callbacks.onOpen = [&status] { changeState(status.state, CallState::Connected); };
    callbacks.onMessage = std::move(onMessage);
    // A link that fails before it ever opened never connected: say why, as far as this side
    // can tell, instead of a bare "Call lost".
    callbacks.onClosed = [&status, notEstablished = std::move(notEstablished)] {
        if (status.state.load() == CallState::Connecting) {
            reportSetupFailure(status, notEstablished());
        } else {
            reportLinkLost(status);
        }
    };
    // Someone who read the set-up off the network and stood in for the peer.
    callbacks.onPeerRejected = [&status] {
        reportSetupFailure(status,
                           "connection not established: the peer's certificate does not match");
    };
    return callbacks;
}

bool createCallLink(CallSession& session,
                    std::function<void(const uint8_t* data, size_t size)> onMessage) {
    CallStatus& status = session.status();
    // The first call of a process may find the machinery still being readied: wait for it
    // here, where "End call" can end the wait, rather than inside create(), where it cannot.
    if (!session.waitForWarmUp()) {
        return false;
    }
    std::string failure;
    std::unique_ptr<LinkPort> link = session.makeLink(&failure);
    if (!link) {
        // The design's words first, then the library's or the settings' own reason.
        reportSetupFailure(status, withReason("peer initialization failed", failure));
        return false;
    }
    link->setCallbacks(callLinkCallbacks(
        status, [&session] { return notEstablishedText(session); }, std::move(onMessage)));
    return session.publishLink(std::move(link));
}

}  // namespace duetline
