#include "call/resume_procedure.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "call/call_session.h"
#include "call/resume_proof.h"
#include "call/resume_token.h"
#include "call/standby_link.h"

namespace duetline {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kIdlePoll{100};
constexpr milliseconds kStandbyPoll{10};
// A connect to a host still out of reach sends a SYN that is lost; the next attempt sends a
// new one rather than waiting out TCP's own retransmission, 1 s later.
constexpr milliseconds kAttemptPeriod{500};
constexpr int kConnectTimeoutMs = 500;
constexpr int kOfferTimeoutMs = 3000;
// A fresh link on a working path opens within a few hundred milliseconds.
constexpr milliseconds kOpenLimit{4000};
// The host's standby that took an answer and has not opened by then is made anew.
constexpr milliseconds kAnsweredLimit{5000};

// Connected, set up, and the peer silent for long enough that the window says so. Cleared as
// soon as the old link is heard again, and once the call is lost.
bool interrupted(const CallSession& session) {
    return session.procedureDone.load() && session.status->state.load() == CallState::Connected &&
           session.status->interruptedMs.load() > 0;
}

void offerStandby(CallSession& session) {
    // Whoever answers the standby must hold the key of the certificate the joiner proved on
    // the call's link; without one (a refused or never-opened link) nobody can.
    std::string joinerCertificate;
    if (const std::shared_ptr<LinkPort> link = session.link()) {
        joinerCertificate = link->peerCertificate();
    }
    if (joinerCertificate.empty()) {
        return;
    }
    std::unique_ptr<StandbyLink> standby =
        StandbyLink::create(session, [&session](const uint8_t* data, size_t size) {
            session.playbackAdapter.acceptPacket(data, size, session.elapsedMs());
        });
    if (!standby || !standby->link().openAudioChannel()) {
        return;
    }
    const std::optional<std::string> offer = standby->link().createOffer();
    if (!offer || offer->empty()) {
        return;
    }
    session.hostStandby.offer(&standby->link(), *offer, std::move(joinerCertificate));
    session.signalingServer->offerReady();
    session.trace.step("interrupted: a standby link is offered");
    std::optional<Clock::time_point> answeredAt;
    bool adopted = false;
    while (session.pause(kStandbyPoll)) {
        if (standby->opened()) {
            adopted = standby->adopt();
            session.trace.step(adopted ? "resumed on the standby link"
                                       : "the standby link was not taken");
            break;
        }
        if (standby->failed() || !interrupted(session)) {
            break;
        }
        if (!answeredAt && !session.hostStandby.answer().empty()) {
            answeredAt = Clock::now();
        }
        if (answeredAt && Clock::now() - *answeredAt > kAnsweredLimit) {
            break;
        }
    }
    const std::string answer = session.hostStandby.answer();
    // Before the standby closes (as it goes out of scope, unless adopted).
    session.hostStandby.withdraw();
    if (adopted) {
        session.resumeToken.set(ResumeToken::fromSdp(answer));
    }
}

bool joinAgain(CallSession& session) {
    std::unique_ptr<SignalingClient> client = SignalingClient::connect(
        session.hostAddress, kConnectTimeoutMs, session.ending.get_token());
    if (!client || !client->sendHello(session.resumeToken.value())) {
        return false;
    }
    const std::optional<std::string> offer = client->waitForOffer(kOfferTimeoutMs);
    if (!offer || !interrupted(session)) {
        return false;
    }
    std::unique_ptr<StandbyLink> standby = StandbyLink::create(session, {});
    if (!standby || !standby->link().applyOffer(*offer)) {
        return false;
    }
    const std::optional<std::string> answer = standby->link().createAnswer();
    if (!answer || answer->empty()) {
        return false;
    }
    SignalMessage signedAnswer;
    signedAnswer.sdp = *answer;
    signedAnswer.proof = makeResumeProof(*offer, *answer);
    if (signedAnswer.proof->empty() || !client->sendAnswer(signedAnswer)) {
        return false;
    }
    const auto deadline = Clock::now() + kOpenLimit;
    while (!standby->opened()) {
        if (standby->failed() || !interrupted(session) || Clock::now() > deadline ||
            !session.pause(kStandbyPoll)) {
            return false;
        }
    }
    if (!standby->adopt()) {
        return false;
    }
    session.trace.step("resumed on a new link");
    session.resumeToken.set(ResumeToken::fromSdp(*answer));
    std::unique_ptr<SignalingClient> old =
        std::exchange(session.signalingClient, std::move(client));
    if (old) {
        old->close();
    }
    return true;
}

}  // namespace

void runHostResume(CallSession& session) {
    while (session.pause(kIdlePoll)) {
        session.closeReplacedLinks(false);
        // The first answer is applied before the call can be interrupted, and the server only
        // goes in stop(), after this thread has ended.
        if (interrupted(session) && session.answerAppliedMs.load() >= 0 &&
            session.signalingServer) {
            offerStandby(session);
        }
    }
}

void runJoinResume(CallSession& session) {
    while (session.pause(kIdlePoll)) {
        session.closeReplacedLinks(false);
        // A host that never said it takes a joiner back would only be sent a second answer
        // for the offer of the call it is in.
        while (session.hostCanResume.load() && interrupted(session)) {
            const auto begun = Clock::now();
            if (joinAgain(session)) {
                break;
            }
            const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - begun);
            if (spent < kAttemptPeriod && !session.pause(kAttemptPeriod - spent)) {
                return;
            }
        }
    }
}

}  // namespace duetline
