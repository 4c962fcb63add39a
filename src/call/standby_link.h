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

    // The switch (CallSession::switchLink): this link becomes the call's, and its messages are
    // filed from then on. False (nothing changed) once the call is lost or being stopped.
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

}  // namespace duetline
