#pragma once
// The one-time readying of the peer link machinery, as a call's set-up sees it.

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace duetline {

// Set once the process's peer link machinery is ready; a set-up waits for it, and stops
// waiting when its call is ended.
class WarmUpSignal {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        ready_.notify_all();
    }
    // False when `stopping` was requested first.
    bool wait(std::stop_token stopping) {
        std::unique_lock<std::mutex> lock(mutex_);
        return ready_.wait(lock, stopping, [this] { return done_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any ready_;
    bool done_ = false;
};

}  // namespace duetline
