#pragma once
// A second peer link made while the call's network is cut, to take the call over once it opens:
// a fresh ICE, DTLS and SCTP association does not wait out the old one's backed-off
// retransmission timers. Until adopted it reports nothing to the call: its messages are
// dropped, and its close only marks it failed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "call/link_port.h"

namespace duetline {

class CallSession;

class StandbyLink {
public:
    // Empty when the link cannot be created. `onMessage` (may be empty) runs only once adopted.
    static std::unique_ptr<StandbyLink> create(
        CallSession& session, std::function<void(const uint8_t* data, size_t size)> onMessage);

    StandbyLink(const StandbyLink&) = delete;
    StandbyLink& operator=(const StandbyLink&) = delete;
    // discard() unless adopted.
    ~StandbyLink();

    LinkPort& link() { return *link_; }
    bool opened() const { return events_->opened.load(); }
    bool failed() const { return events_->failed.load(); }

    // The switch: this link becomes the session's (swapped in for the call's link, and only
    // for it), then the old one's callbacks are detached before this one's messages are filed,
    // and the old link waits in CallSession::replacedLinks to be closed. False (nothing
    // changed) once the call is lost or being stopped.
    bool adopt();
    // Detaches and closes the link unless adopted; idempotent.
    void discard();

private:
    struct Events {
        std::atomic<bool> opened{false};
        std::atomic<bool> failed{false};
        std::atomic<bool> adopted{false};
    };
    struct Cancel {
        LinkPort* link;
        void operator()() const noexcept { link->cancel(); }
    };

    StandbyLink(CallSession& session, std::unique_ptr<LinkPort> link);

    CallSession& session_;
    std::shared_ptr<LinkPort> link_;  // until adopted
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    std::optional<std::stop_callback<Cancel>> cancel_;
};

// A link with detached callbacks off the session's hands: closed by retireLink's closer, or
// here, once nobody else holds it.
void retireOldLink(CallSession& session, std::shared_ptr<LinkPort> link);
// Closes the links adopt() replaced a few seconds ago, or (`all`, in stop()) every one.
void closeReplacedLinks(CallSession& session, bool all);

}  // namespace duetline
