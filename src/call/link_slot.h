#pragma once
// Where the call's link is published to the threads that use it: each takes its own reference
// out, so a link never goes while a thread still uses it. The mutex is held only to copy or swap
// the pointer (a count increment); the send loop never waits for it: tryLoad gives nothing in
// the rare moment a writer holds it, and that frame is dropped as lost.

#include <memory>
#include <mutex>
#include <utility>

#include "call/link_port.h"

namespace duetline {

class LinkSlot {
public:
    std::shared_ptr<LinkPort> load() const {
        std::lock_guard lock(mutex_);
        return link_;
    }
    // The real-time send loop's: never waits.
    std::shared_ptr<LinkPort> tryLoad() const {
        std::unique_lock lock(mutex_, std::try_to_lock);
        return lock ? link_ : nullptr;
    }
    // The link that was here goes out, released by the caller (never under the lock).
    std::shared_ptr<LinkPort> exchange(std::shared_ptr<LinkPort> link) {
        std::lock_guard lock(mutex_);
        return std::exchange(link_, std::move(link));
    }
    // Replaces `expected` with `desired` only while `expected` is here; false otherwise.
    bool replace(const std::shared_ptr<LinkPort>& expected, std::shared_ptr<LinkPort> desired) {
        std::shared_ptr<LinkPort> old;
        std::lock_guard lock(mutex_);
        if (link_ != expected) {
            return false;
        }
        old = std::exchange(link_, std::move(desired));
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<LinkPort> link_;
};

}  // namespace duetline
