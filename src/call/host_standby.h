#pragma once
// What the host's resume (on the supervisor) shares with the signaling server's I/O thread: the
// standby link's offer, for a "hello" carrying the call's token, and that link, for the answer of
// the call's own joiner (resume_proof.h).

#include <mutex>
#include <string>

#include "call/link_port.h"

namespace duetline {

class HostStandby {
public:
    // Supervisor (the resume): the link is offered until withdraw(), which must come before it
    // closes; only an answer signed by the key of `joinerCertificate` (PEM) is applied to it.
    void offer(LinkPort* link, std::string sdp, std::string joinerCertificate);
    // Waits for an answer being applied; then the link is the caller's alone.
    void withdraw();
    // The applied answer, "" while there is none.
    std::string answer() const;

    // I/O thread. "" while there is no offer, and once one answer has been applied.
    std::string offerText() const;
    // True when the proof holds and the link took the answer (only the first can be). A
    // refused answer leaves the standby as it was, for the real joiner.
    bool applyAnswer(const std::string& sdp, const std::string& proof);

private:
    // Held while an answer is applied (a wait of up to 10 s, cut short by LinkPort::cancel),
    // so withdraw() never closes the link under it.
    mutable std::mutex mutex_;
    LinkPort* link_ = nullptr;
    std::string offer_;
    std::string joinerCertificate_;
    std::string answer_;
};

}  // namespace duetline
