#include "call/standby_link.h"

#include <utility>

#include "call/call_session.h"

namespace duetline {

StandbyLink::StandbyLink(CallSession& session, std::unique_ptr<LinkPort> link)
    : session_(session), link_(std::move(link)) {}

std::unique_ptr<StandbyLink> StandbyLink::create(
    CallSession& session, std::function<void(const uint8_t* data, size_t size)> onMessage) {
    std::unique_ptr<LinkPort> link = session.makeLink(nullptr);
    if (!link) {
        return nullptr;
    }
    std::unique_ptr<StandbyLink> standby(new StandbyLink(session, std::move(link)));
    std::shared_ptr<Events> events = standby->events_;
    CallStatus& status = session.status();
    PeerLinkCallbacks callbacks;
    callbacks.onOpen = [events] { events->opened.exchange(true); };
    callbacks.onMessage = [events, onMessage = std::move(onMessage)](const uint8_t* data,
                                                                     size_t size) {
        // Dropped before the switch: the old link may still be filing.
        if (onMessage && events->adopted.load(std::memory_order_acquire)) {
            onMessage(data, size);
        }
    };
    callbacks.onClosed = [events, &status] {
        if (events->adopted.load(std::memory_order_acquire)) {
            reportLinkLost(status);
        } else {
            events->failed.exchange(true);
        }
    };
    // Never adopted: the standby just fails and is made anew.
    callbacks.onPeerRejected = [events] { events->failed.exchange(true); };
    standby->link_->setCallbacks(std::move(callbacks));
    standby->cancel_.emplace(session.stopping(), Cancel{standby->link_.get()});
    return standby;
}

StandbyLink::~StandbyLink() {
    discard();
}

bool StandbyLink::adopt() {
    if (!link_ || !session_.switchLink(link_)) {
        return false;
    }
    link_.reset();
    cancel_.reset();  // the session's own cancel covers it now
    // Only now, the old link's callbacks detached, are this link's messages filed.
    events_->adopted.store(true, std::memory_order_release);
    return true;
}

void StandbyLink::discard() {
    if (!link_) {
        return;
    }
    cancel_.reset();
    link_->cancel();
    link_->detachCallbacks();
    session_.retireLink(std::move(link_));
}

}  // namespace duetline
