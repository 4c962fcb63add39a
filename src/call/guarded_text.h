#pragma once
// A string shared between threads; readers always get a whole copy.

#include <mutex>
#include <string>

namespace duetline {

class GuardedText {
public:
    void store(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    std::string load() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace duetline
