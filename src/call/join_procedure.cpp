#include "call/join_procedure.h"

#include <stop_token>
#include <string>

#include "call/call_link.h"
#include "call/call_session.h"
#include "call/resume_token.h"

namespace duetline {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kOfferTimeoutMs = 10000;

// The design's text first, so whatever reads it still finds it; then why, when known.
std::string withReason(const char* text, const std::string& reason) {
    return reason.empty() ? std::string(text) : std::string(text) + ": " + reason;
}

}  // namespace

void runJoinProcedure(CallSession& session) {
    CallStatus& status = *session.status;
    const std::stop_token stopping = session.ending.get_token();
    // A wait cut short by stop() is no failure to report: the session ends as "Ended".
    auto fail = [&](const char* text, const std::string& reason = {}) {
        if (!stopping.stop_requested()) {
            reportSetupFailure(status, withReason(text, reason));
        }
    };
    // The joiner ignores whatever arrives on the channel.
    if (!createCallLink(session, {})) {
        return;
    }

    std::string connectFailure;
    session.signalingClient =
        SignalingClient::connect(session.hostAddress, kConnectTimeoutMs, stopping, &connectFailure);
    if (!session.signalingClient) {
        fail("signaling connect failed", connectFailure);
        return;
    }
    session.signalingClient->sendHello();
    const std::optional<std::string> offer = session.signalingClient->waitForOffer(kOfferTimeoutMs);
    if (!offer) {
        // A host that is already in a call says so when it closes ("host is busy").
        std::string reason = session.signalingClient->endReason();
        if (reason.empty()) {
            reason = "no answer within " + std::to_string(kOfferTimeoutMs / 1000) + " s";
        }
        fail("no offer from host", reason);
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
    // The host learns it from this answer alone; it lets this joiner back into the call.
    session.resumeToken.set(ResumeToken::fromSdp(*answer));
    // Applied as the local description: the connection must be made within a limit of now.
    session.answerAppliedMs.exchange(static_cast<int64_t>(session.elapsedMs()));
    if (!session.signalingClient->sendAnswer(*answer)) {
        fail("failed to send answer", session.signalingClient->endReason());
    }
}

}  // namespace duetline
