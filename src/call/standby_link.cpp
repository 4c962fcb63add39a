#include "call/standby_link.h"

#include <chrono>
#include <utility>

#include "call/call_session.h"
#include "call/link_closer.h"

namespace duetline {

StandbyLink::StandbyLink(CallSession& session, std::unique_ptr<LinkPort> link)
    : session_(session), link_(std::move(link)) {}

std::unique_ptr<StandbyLink> StandbyLink::create(
    CallSession& session, std::function<void(const uint8_t* data, size_t size)> onMessage) {
    std::unique_ptr<LinkPort> link = session.makeLink(session.config, nullptr);
    if (!link) {
        return nullptr;
    }
    std::unique_ptr<StandbyLink> standby(new StandbyLink(session, std::move(link)));
    std::shared_ptr<Events> events = standby->events_;
    CallStatus& status = *session.status;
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
    standby->cancel_.emplace(session.ending.get_token(), Cancel{standby->link_.get()});
    return standby;
}

StandbyLink::~StandbyLink() {
    discard();
}

bool StandbyLink::adopt() {
    if (!link_) {
        return false;
    }
    if (session_.status->state.load() != CallState::Connected || session_.ending.stop_requested()) {
        return false;
    }
    // Only the call's own link is replaced: once the call is lost its link has been taken out
    // of use (closeLostLink), and the swap fails.
    std::shared_ptr<LinkPort> expected = session_.peerLink;
    if (!expected || !session_.publishedLink.compare_exchange_strong(expected, link_)) {
        return false;
    }
    std::shared_ptr<LinkPort> old = std::exchange(session_.peerLink, std::move(link_));
    session_.linkCancel.emplace(session_.ending.get_token(),
                                CallSession::LinkCancel{session_.peerLink.get(), session_.status});
    cancel_.reset();
    session_.status->interruptedMs.exchange(0);
    session_.peerSilentMs.exchange(0);  // the fresh link has just been heard
    // One producer at a time for the playback adapter: the old link's last message has been
    // filed before the first of the new one is.
    old->detachCallbacks();
    events_->adopted.store(true, std::memory_order_release);
    // A send that took the old link before the switch still holds it: it is closed later, and
    // only once nobody holds it (closeReplacedLinks).
    session_.replacedLinks.push_back(
        CallSession::ReplacedLink{std::chrono::steady_clock::now(), std::move(old)});
    return true;
}

void closeReplacedLinks(CallSession& session, bool all) {
    // The peer switches a moment later than this side (its channel opens once this one's
    // has): closed at once, the old link would tell that peer "closed" while it is still the
    // peer's call link, and the peer would report the call lost.
    constexpr auto kGrace = std::chrono::seconds(3);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(session.replacedLinks, [&](CallSession::ReplacedLink& replaced) {
        if (!all && now - replaced.at < kGrace) {
            return false;
        }
        retireOldLink(session, std::move(replaced.link));
        return true;
    });
}

void StandbyLink::discard() {
    if (!link_) {
        return;
    }
    cancel_.reset();
    link_->cancel();
    link_->detachCallbacks();
    retireOldLink(session_, std::move(link_));
}

void retireOldLink(CallSession& session, std::shared_ptr<LinkPort> link) {
    if (session.retireLink) {
        session.retireLink(std::move(link));
    } else {
        closeOnceUnused(link);
    }
}

}  // namespace duetline
