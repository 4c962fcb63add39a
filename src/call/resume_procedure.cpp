#include "call/resume_procedure.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "call/call_session.h"
#include "call/resume_proof.h"
#include "call/resume_token.h"
#include "call/standby_link.h"
#include "signaling/signaling_client.h"

namespace duetline {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kIdlePoll{100};
constexpr milliseconds kStandbyPoll{10};
// A connect to a host still out of reach sends a SYN that is lost; the next attempt sends a
// new one rather than waiting out TCP's own retransmission, 1 s later.
constexpr milliseconds kAttemptPeriod{500};
constexpr int kConnectTimeoutMs = 500;
constexpr milliseconds kOfferLimit{3000};
// A fresh link on a working path opens within a few hundred milliseconds.
constexpr milliseconds kOpenLimit{4000};
// The host's standby that took an answer and has not opened by then is made anew.
constexpr milliseconds kAnsweredLimit{5000};

// Connected, set up, and the peer silent for long enough that the window says so. Cleared as
// soon as the old link is heard again, and once the call is lost.
bool interrupted(const CallSession& session) {
    return session.setupDone() && session.status().state.load() == CallState::Connected &&
           session.status().interruptedMs.load() > 0;
}

}  // namespace

ResumeProcedure::ResumeProcedure(CallSession& session) : session_(session) {}

ResumeProcedure::~ResumeProcedure() {
    if (standby_ && session_.role() == CallRole::Host) {
        withdrawStandby(false);
    }
    endAttempt();
}

milliseconds ResumeProcedure::step() {
    return session_.role() == CallRole::Host ? hostStep() : joinStep();
}

milliseconds ResumeProcedure::hostStep() {
    if (!standby_) {
        session_.closeReplacedLinks(false);
        // The first answer is applied before the call can be interrupted, and the server only
        // goes in stop(), after the supervisor has ended.
        if (interrupted(session_) && session_.answerApplied() && session_.endpoint() != nullptr &&
            offerStandby()) {
            return kStandbyPoll;
        }
        return kIdlePoll;
    }
    if (standby_->opened()) {
        const bool adopted = standby_->adopt();
        session_.trace().step(adopted ? "resumed on the standby link"
                                      : "the standby link was not taken");
        withdrawStandby(adopted);
        return kIdlePoll;
    }
    if (!answeredAt_ && !session_.hostStandby().answer().empty()) {
        answeredAt_ = Clock::now();
    }
    if (standby_->failed() || !interrupted(session_) ||
        (answeredAt_ && Clock::now() - *answeredAt_ > kAnsweredLimit)) {
        withdrawStandby(false);
        return kIdlePoll;
    }
    return kStandbyPoll;
}

bool ResumeProcedure::offerStandby() {
    // Whoever answers the standby must hold the key of the certificate the joiner proved on
    // the call's link; without one (a refused or never-opened link) nobody can.
    std::string joinerCertificate;
    if (const std::shared_ptr<LinkPort> link = session_.link()) {
        joinerCertificate = link->peerCertificate();
    }
    if (joinerCertificate.empty()) {
        return false;
    }
    CallSession& session = session_;
    std::unique_ptr<StandbyLink> standby = StandbyLink::create(
        session, [&session](const uint8_t* data, size_t size) { session.fileMessage(data, size); });
    if (!standby || !standby->link().openAudioChannel()) {
        return false;
    }
    const std::optional<std::string> offer = standby->link().createOffer();
    if (!offer || offer->empty()) {
        return false;
    }
    session_.hostStandby().offer(&standby->link(), *offer, std::move(joinerCertificate));
    session_.endpoint()->offerReady();
    session_.trace().step("interrupted: a standby link is offered");
    standby_ = std::move(standby);
    answeredAt_.reset();
    return true;
}

void ResumeProcedure::withdrawStandby(bool adopted) {
    const std::string answer = session_.hostStandby().answer();
    // Before the standby closes (as it goes, unless adopted).
    session_.hostStandby().withdraw();
    if (adopted) {
        session_.renewResumeToken(answer);
    }
    standby_.reset();
    answeredAt_.reset();
}

milliseconds ResumeProcedure::joinStep() {
    if (!client_) {
        session_.closeReplacedLinks(false);
        // A host that never said it takes a joiner back would only be sent a second answer
        // for the offer of the call it is in.
        if (!session_.hostCanResume() || !interrupted(session_)) {
            return kIdlePoll;
        }
        const Clock::time_point now = Clock::now();
        if (now < nextAttempt_) {
            return std::chrono::duration_cast<milliseconds>(nextAttempt_ - now) + milliseconds(1);
        }
        // Attempts keep to a 500 ms beat from the first (a step that comes late does not push
        // the later ones back), as a loop that connects and waits out the rest would.
        nextAttempt_ = (now - nextAttempt_ < kAttemptPeriod ? nextAttempt_ : now) + kAttemptPeriod;
        connectAgain();
        if (!client_) {
            // Timed out (the path is still cut): the next attempt is due about now.
            return std::max(milliseconds(1),
                            std::chrono::duration_cast<milliseconds>(nextAttempt_ - Clock::now()));
        }
        return kStandbyPoll;
    }
    if (!interrupted(session_) || Clock::now() > deadline_) {
        endAttempt();
        return kStandbyPoll;
    }
    if (!standby_) {
        // Waiting for the host's standby offer; a host that closed the connection sends none.
        const std::optional<std::string> offer = client_->waitForOffer(0);
        if (offer) {
            if (!answerOffer(*offer)) {
                endAttempt();
            }
        } else if (!client_->endReason().empty()) {
            endAttempt();
        }
        return kStandbyPoll;
    }
    if (standby_->failed()) {
        endAttempt();
        return kStandbyPoll;
    }
    if (!standby_->opened()) {
        return kStandbyPoll;
    }
    if (!standby_->adopt()) {
        endAttempt();
        return kStandbyPoll;
    }
    session_.trace().step("resumed on a new link");
    session_.renewResumeToken(answer_);
    session_.keepClient(std::move(client_));
    standby_.reset();
    return kIdlePoll;
}

void ResumeProcedure::connectAgain() {
    client_ =
        SignalingClient::connect(session_.hostAddress(), kConnectTimeoutMs, session_.stopping());
    if (!client_ || !client_->sendHello(session_.resumeToken())) {
        client_.reset();
        return;
    }
    deadline_ = Clock::now() + kOfferLimit;
}

bool ResumeProcedure::answerOffer(const std::string& offer) {
    std::unique_ptr<StandbyLink> standby = StandbyLink::create(session_, {});
    if (!standby || !standby->link().applyOffer(offer)) {
        return false;
    }
    const std::optional<std::string> answer = standby->link().createAnswer();
    if (!answer || answer->empty()) {
        return false;
    }
    SignalMessage signedAnswer;
    signedAnswer.sdp = *answer;
    signedAnswer.proof = makeResumeProof(offer, *answer);
    if (signedAnswer.proof->empty() || !client_->sendAnswer(signedAnswer)) {
        return false;
    }
    answer_ = *answer;
    standby_ = std::move(standby);
    deadline_ = Clock::now() + kOpenLimit;
    return true;
}

void ResumeProcedure::endAttempt() {
    standby_.reset();
    if (client_) {
        client_->close();
        client_.reset();
    }
    answer_.clear();
}

}  // namespace duetline
