#include "call/link_closer.h"

#include <chrono>
#include <thread>
#include <utility>

namespace duetline {

LinkCloser::~LinkCloser() {
    finish();
}

void LinkCloser::retire(std::shared_ptr<LinkPort> link) {
    if (!link) {
        return;
    }
    retire([held = std::move(link)] { closeOnceUnused(held); });
}

void closeOnceUnused(const std::shared_ptr<LinkPort>& link) {
    if (!link) {
        return;
    }
    // Readers take their reference from the session's published link, which no longer holds
    // this one, and hold it for one send or one query: the wait is a frame at most.
    while (link.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    link->close();
}

void LinkCloser::retire(std::function<void()> closing) {
    if (!closing) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!finishing_) {
            pending_.push_back(std::move(closing));
            if (running_) {
                return;  // the running thread takes it
            }
            // The thread ends once it finds nothing left, so none stays behind between calls;
            // one that has ended is joined before the next starts (at once: it has returned).
            if (thread_.joinable()) {
                thread_.join();
            }
            try {
                thread_ = std::thread(&LinkCloser::run, this);
                running_ = true;
                return;
            } catch (...) {
                // No thread: it is closed here instead.
                closing = std::move(pending_.back());
                pending_.pop_back();
            }
        }
    }
    closing();
}

void LinkCloser::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    // A retire() after finishing_ is set touches no thread, so this join races nothing.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LinkCloser::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pending_.empty()) {
        std::function<void()> closing = std::move(pending_.front());
        pending_.erase(pending_.begin());
        lock.unlock();
        closing();
        closing = nullptr;  // what it held goes here, not under the lock
        lock.lock();
    }
    running_ = false;
}

}  // namespace duetline
