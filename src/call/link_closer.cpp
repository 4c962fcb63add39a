#include "call/link_closer.h"

#include <utility>

namespace duetline {

LinkCloser::~LinkCloser() {
    finish();
}

void LinkCloser::retire(std::unique_ptr<PeerLink> link) {
    if (!link) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!finishing_) {
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread(&LinkCloser::run, this);
                } catch (...) {
                    // No thread: the caller waits for the close instead.
                }
            }
            if (thread_.joinable()) {
                pending_.push_back(std::move(link));
                wake_.notify_one();
                return;
            }
        }
    }
    link->close();
}

void LinkCloser::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void LinkCloser::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return finishing_ || !pending_.empty(); });
        if (pending_.empty()) {
            return;  // finishing, and nothing left
        }
        std::unique_ptr<PeerLink> link = std::move(pending_.front());
        pending_.erase(pending_.begin());
        lock.unlock();
        link->close();
        link.reset();
        lock.lock();
    }
}

}  // namespace duetline
