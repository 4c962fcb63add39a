#pragma once
// Closes the peer links and sound devices of ended calls on a thread of its own, so "End call"
// returns at once while a link still waits (up to 300 ms) for its channel to close, which tells
// the peer, or a microphone that stopped delivering holds its device open.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "call/link_port.h"

namespace duetline {

class LinkCloser {
public:
    LinkCloser() = default;
    LinkCloser(const LinkCloser&) = delete;
    LinkCloser& operator=(const LinkCloser&) = delete;
    // finish().
    ~LinkCloser();

    // Takes a link whose callbacks are detached; returns at once (a thread closes it once
    // nobody else holds it, and ends when nothing is left). Closed here when no thread can be
    // started. Any thread may call retire() (a call's supervisor retires the links its resume
    // replaced); finish() is called by the user-interface thread once every call is stopped.
    void retire(std::shared_ptr<LinkPort> link);
    // Runs `closing` there instead (what it owns is destroyed there too); the same rules.
    void retire(std::function<void()> closing);
    // Closes every link handed over and ends the thread; later links are closed at once.
    void finish();

private:
    void run();

    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;
    bool running_ = false;
    bool finishing_ = false;
    std::thread thread_;
};

// Closes `link` once the caller's is its only reference: a thread still using it (a send in
// flight) finishes first, and the link is destroyed by the caller, never by that thread.
void closeOnceUnused(const std::shared_ptr<LinkPort>& link);

}  // namespace duetline
