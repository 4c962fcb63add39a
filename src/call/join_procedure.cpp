#include "call/join_procedure.h"

#include <stop_token>
#include <string>

#include "call/call_link.h"
#include "call/call_session.h"
#include "call/connect_failure.h"
#include "call/resume_token.h"
#include "signaling/call_code.h"
#include "signaling/signaling_limits.h"

namespace duetline {

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kOfferTimeoutMs = 10000;

}  // namespace

void runJoinProcedure(CallSession& session) {
    CallStatus& status = session.status();
    const std::stop_token stopping = session.stopping();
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
    std::unique_ptr<SignalingClient> connected = SignalingClient::connect(
        session.hostAddress(), kConnectTimeoutMs, stopping, &connectFailure);
    if (!connected) {
        fail("signaling connect failed", connectFailure);
        return;
    }
    // Kept open for the call, and closed by stop().
    SignalingClient& client = session.keepClient(std::move(connected));
    // With a code, the hello carries this side's share of the exchange it keys.
    std::optional<CodeExchange> code;
    SignalMessage hello;
    if (!session.typedCallCode().empty()) {
        code = CodeExchange::start(session.typedCallCode(), CodeRole::Joiner);
        if (!code) {
            fail("call code exchange failed");
            return;
        }
        hello.code = code->share();
    }
    client.sendHello(hello);
    const std::optional<SignalMessage> offerMessage = client.waitForOfferMessage(kOfferTimeoutMs);
    const std::optional<std::string> offer =
        offerMessage ? offerMessage->sdp : std::optional<std::string>();
    if (!offer) {
        // A host that is already in a call says so when it closes ("host is busy").
        std::string reason = client.endReason();
        if (reason.empty()) {
            reason = "no answer within " + std::to_string(kOfferTimeoutMs / 1000) + " s";
        }
        fail("no offer from host", reason);
        return;
    }
    session.trace().step("offer received");
    if (stopping.stop_requested()) {
        return;
    }
    // A host that does not confirm the code (a wrong one, a host that asks for none, or
    // someone in between who does not know it) gets nothing from this side.
    const std::string hostFingerprint = sdpFingerprint(*offer);
    if (code &&
        !(offerMessage->code && code->finish(*offerMessage->code) && offerMessage->confirm &&
          code->confirms(CodeRole::Host, hostFingerprint, "", *offerMessage->confirm))) {
        client.close();
        fail(kWrongCodeReason);
        return;
    }
    session.setHostCanResume(offerMessage->canResume);
    changeState(status.state, CallState::Connecting);
    if (!session.setupLink()->applyOffer(*offer)) {
        fail("invalid offer from host", session.setupLink()->lastError());
        return;
    }
    const std::optional<std::string> answer = session.setupLink()->createAnswer();
    if (!answer || answer->empty()) {
        fail("cannot create answer", session.setupLink()->lastError());
        return;
    }
    session.setUnreachable(unreachableReason(*answer, session.config()));
    // The host learns it from this answer alone; it names the call this joiner comes back to.
    session.renewResumeToken(*answer);
    // Applied as the local description: the connection must be made within a limit of now.
    session.markAnswerApplied();
    SignalMessage answerMessage;
    answerMessage.sdp = *answer;
    if (code) {
        answerMessage.confirm =
            code->confirmation(CodeRole::Joiner, hostFingerprint, sdpFingerprint(*answer));
    }
    if (!client.sendAnswer(answerMessage)) {
        fail("failed to send answer", client.endReason());
        return;
    }
    session.trace().step("answer sent");
}

}  // namespace duetline
