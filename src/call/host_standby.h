#pragma once
// What the host's resume thread shares with the signaling server's I/O thread: the standby
// link's offer, for a "hello" carrying the call's token, and that link, for its answer.

#include <mutex>
#include <string>

#include "peer/peer_link.h"

namespace duetline {

class HostStandby {
public:
    // Resume thread: the link is offered until withdraw(), which must come before it closes.
    void offer(PeerLink* link, std::string sdp);
    // Waits for an answer being applied; then the link is the caller's alone.
    void withdraw();
    // The applied answer, "" while there is none.
    std::string answer() const;

    // I/O thread. "" while there is no offer, and once one answer has been applied.
    std::string offerText() const;
    // True when the link took it (only the first answer can be).
    bool applyAnswer(const std::string& sdp);

private:
    // Held while an answer is applied (a wait of up to 10 s, cut short by PeerLink::cancel),
    // so withdraw() never closes the link under it.
    mutable std::mutex mutex_;
    PeerLink* link_ = nullptr;
    std::string offer_;
    std::string answer_;
};

}  // namespace duetline
