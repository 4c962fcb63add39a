#include "call/host_procedure.h"

#include <memory>
#include <stop_token>
#include <string>

#include "call/call_link.h"
#include "call/call_session.h"
#include "call/connect_failure.h"
#include "call/guarded_text.h"
#include "call/resume_token.h"

namespace duetline {

namespace {

// Applies a joiner's answer. "Connecting..." is shown only when the link takes the answer:
// a rejected one (garbage, or a second joiner's while a call runs) leaves the state, and any
// call in progress, as they were.
void handleAnswer(CallSession& session, const std::string& answer) {
    // The link takes one answer only. Once it has, this leaves it alone, so a switch to a
    // standby link (which waits for answerAppliedMs) never closes a link in use here.
    if (session.answerApplied()) {
        return;
    }
    // Held while the answer is applied; none once the call is lost.
    const std::shared_ptr<LinkPort> link = session.link();
    if (link == nullptr) {
        return;
    }
    if (!link->applyAnswer(answer)) {
        session.trace().step("an answer was refused");
        return;
    }
    session.trace().step("answer applied");
    session.renewResumeToken(answer);
    session.markAnswerApplied();
    // Refused when the channel has opened (or the call ended) meanwhile.
    changeState(session.status().state, CallState::Connecting);
}

}  // namespace

void runHostProcedure(CallSession& session) {
    CallStatus& status = session.status();
    const std::stop_token stopping = session.stopping();
    // A wait cut short by stop() is no failure to report: the session ends as "Ended".
    auto fail = [&](const char* text, const std::string& reason = {}) {
        if (!stopping.stop_requested()) {
            reportSetupFailure(status, withReason(text, reason));
        }
    };

    // The endpoint opens first, so a taken port is told at once and a joiner who comes while
    // the offer is still being made waits for it instead of finding nobody there. Every
    // "hello" gets the same offer.
    // Made on this thread and read on the endpoint's I/O thread.
    auto offer = std::make_shared<GuardedText>();
    // The endpoint's gate when the call asks for a code: fresh for every "Host call", replaced
    // after a few wrong ones, and shown each time.
    std::shared_ptr<CallCodeGate> callCode;
    if (session.config().call_code) {
        callCode = std::make_shared<CallCodeGate>(
            [&status](const std::string& code) { status.callCode.store(code); });
    }
    SignalingServer* const endpoint = session.keepEndpoint(SignalingServer::create(
        session.port(), [offer] { return offer->load(); },
        [&session](const std::string& answer) { handleAnswer(session, answer); },
        // In a call from the first answer the link takes until the call is ended: a joiner
        // after that (even once the call is lost) is told the host is busy.
        [&session] { return session.answerApplied(); },
        // The call's own joiner, back after its network was cut, gets the standby link.
        SignalingServer::Resume{
            [&session](const std::string& token) { return session.resumeTokenMatches(token); },
            [&session] { return session.hostStandby().offerText(); },
            [&session](const std::string& answer, const std::string& proof) {
                return session.hostStandby().applyAnswer(answer, proof);
            }},
        callCode));
    if (endpoint == nullptr) {
        fail("cannot bind signaling port");
        return;
    }
    status.listening.exchange(true);
    // Without an offer there is nothing to wait for: waiting joiners are let go at once.
    auto withdraw = [&] {
        status.listening.exchange(false);
        session.closeEndpoint();
    };

    const bool created = createCallLink(
        session, [&session](const uint8_t* data, size_t size) { session.fileMessage(data, size); });
    if (!created) {
        withdraw();
        return;
    }
    if (!session.setupLink()->openAudioChannel()) {
        fail("cannot open audio channel", session.setupLink()->lastError());
        withdraw();
        return;
    }
    const std::optional<std::string> text = session.setupLink()->createOffer();
    if (!text || text->empty()) {
        fail("cannot create offer", session.setupLink()->lastError());
        withdraw();
        return;
    }
    session.setUnreachable(unreachableReason(*text, session.config()));
    offer->store(*text);
    endpoint->offerReady();
    session.trace().step("offer ready", "listening on port " + std::to_string(session.port()));
}

}  // namespace duetline
