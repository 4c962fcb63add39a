#pragma once
// The resume, in steps the session's supervisor thread takes between its looks at the call:
// once the peer has gone silent in a connected call, the two sides make a fresh peer link over
// the host's signaling endpoint and switch the call to it as soon as it opens. The host keeps a
// standby link with its offer ready; the joiner connects again every 500 ms with the call's
// token until it is back, the old link is heard again, or the call is lost or stopped. No step
// waits longer than a connect or a link's gathering (500 ms), so the supervisor still watches
// the call meanwhile.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace duetline {

class CallSession;
class SignalingClient;
class StandbyLink;

class ResumeProcedure {
public:
    explicit ResumeProcedure(CallSession& session);
    ~ResumeProcedure();
    ResumeProcedure(const ResumeProcedure&) = delete;
    ResumeProcedure& operator=(const ResumeProcedure&) = delete;

    // One step; returns how soon the next is due (sooner while a standby is out).
    std::chrono::milliseconds step();

private:
    using Clock = std::chrono::steady_clock;

    std::chrono::milliseconds hostStep();
    std::chrono::milliseconds joinStep();
    // The host: makes the standby and offers it; false when it could not.
    bool offerStandby();
    void withdrawStandby(bool adopted);
    // The joiner: connects and says hello, then answers the offer on a standby.
    void connectAgain();
    bool answerOffer(const std::string& offer);
    void endAttempt();

    CallSession& session_;
    std::unique_ptr<StandbyLink> standby_;
    std::optional<Clock::time_point> answeredAt_;  // host: the standby took an answer
    std::unique_ptr<SignalingClient> client_;      // joiner: the attempt's connection
    std::string answer_;                           // joiner: the attempt's answer
    Clock::time_point deadline_{};                 // joiner: for the offer, then for the open
    Clock::time_point nextAttempt_{};
};

}  // namespace duetline
