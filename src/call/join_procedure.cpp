#include "call/join_procedure.h"

#include <stop_token>

#include "call/call_link.h"
#include "call/call_session.h"

namespace duetline {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kOfferTimeoutMs = 10000;

}  // namespace

void runJoinProcedure(CallSession& session) {
    CallStatus& status = *session.status;
    const std::stop_token stopping = session.ending.get_token();
    // A wait cut short by stop() is no failure to report: the session ends as "Ended".
    auto fail = [&](const char* text) {
        if (!stopping.stop_requested()) {
            reportSetupFailure(status, text);
        }
    };
    // The joiner ignores whatever arrives on the channel.
    if (!createCallLink(session, {})) {
        return;
    }

    session.signalingClient =
        SignalingClient::connect(session.hostAddress, kConnectTimeoutMs, stopping);
    if (!session.signalingClient) {
        fail("signaling connect failed");
        return;
    }
    session.signalingClient->sendHello();
    const std::optional<std::string> offer = session.signalingClient->waitForOffer(kOfferTimeoutMs);
    if (!offer) {
        fail("no offer from host");
        return;
    }
    if (stopping.stop_requested()) {
        return;
    }
    status.state.exchange(CallState::Connecting);
    if (!session.peerLink->applyOffer(*offer)) {
        fail("invalid offer from host");
        return;
    }
    const std::optional<std::string> answer = session.peerLink->createAnswer();
    if (!answer || answer->empty()) {
        fail("cannot create answer");
        return;
    }
    if (!session.signalingClient->sendAnswer(*answer)) {
        fail("failed to send answer");
    }
}

}  // namespace duetline
