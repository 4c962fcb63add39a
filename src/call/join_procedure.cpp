#include "call/join_procedure.h"

#include "call/call_link.h"
#include "call/call_session.h"

namespace duetline {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kOfferTimeoutMs = 10000;

}  // namespace

void runJoinProcedure(CallSession& session) {
    CallStatus& status = *session.status;
    // The joiner ignores whatever arrives on the channel.
    if (!createCallLink(session, {})) {
        return;
    }

    session.signalingClient = SignalingClient::connect(session.hostAddress, kConnectTimeoutMs);
    if (!session.signalingClient) {
        reportSetupFailure(status, "signaling connect failed");
        return;
    }
    session.signalingClient->sendHello();
    const std::optional<std::string> offer = session.signalingClient->waitForOffer(kOfferTimeoutMs);
    if (!offer) {
        reportSetupFailure(status, "no offer from host");
        return;
    }
    status.state.exchange(CallState::Connecting);
    if (!session.peerLink->applyOffer(*offer)) {
        reportSetupFailure(status, "invalid offer from host");
        return;
    }
    const std::optional<std::string> answer = session.peerLink->createAnswer();
    if (!answer || answer->empty()) {
        reportSetupFailure(status, "cannot create answer");
        return;
    }
    if (!session.signalingClient->sendAnswer(*answer)) {
        reportSetupFailure(status, "failed to send answer");
    }
}

}  // namespace duetline
