#pragma once
// A call's link without a network: it answers what the test sets, counts what the call does to
// it, and lets the test play the peer (open, a message, a close). Thread-safe where the call
// may use it from several threads at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/link_port.h"

namespace duetline::test {

class FakeLink final : public LinkPort {
public:
    ~FakeLink() override {
        if (onDestroyed) {
            onDestroyed();
        }
    }

    // The peer's side.
    void open() {
        fire([](PeerLinkCallbacks& c) { return c.onOpen; });
    }
    void closeFromPeer() {
        fire([](PeerLinkCallbacks& c) { return c.onClosed; });
    }
    void message(uint8_t byte) {
        std::lock_guard lock(mutex_);
        if (callbacks_.onMessage) {
            callbacks_.onMessage(&byte, 1);
        }
    }

    void setCallbacks(PeerLinkCallbacks callbacks) override {
        std::lock_guard lock(mutex_);
        callbacks_ = std::move(callbacks);
    }
    bool openAudioChannel() override { return true; }
    std::optional<std::string> createOffer() override { return offer; }
    std::optional<std::string> createAnswer() override { return answer; }
    bool applyOffer(const std::string&) override { return true; }
    bool applyAnswer(const std::string& sdp) override {
        appliedAnswers.fetch_add(1);
        appliedAnswer = sdp;
        return takesAnswers;
    }
    bool send(const uint8_t*, size_t) override {
        sends.fetch_add(1);
        return !closed.load();
    }
    uint64_t bufferedAmount() const override { return 0; }
    std::optional<uint32_t> millisecondsSinceReceived() const override { return silentMs.load(); }
    std::string peerCertificate() const override { return certificate; }
    std::string lastError() const override { return error; }
    std::string remoteAddress() const override { return address; }
    void close() override {
        if (onClose) {
            onClose();
        }
        detachCallbacks();
        closed.exchange(true);
    }
    void detachCallbacks() override {
        std::lock_guard lock(mutex_);
        callbacks_ = {};
        detached.exchange(true);
    }
    void cancel() override { cancelled.exchange(true); }

    std::optional<std::string> offer = std::string("v=0\r\na=ice-ufrag:fake\r\n");
    std::optional<std::string> answer = std::string("v=0\r\na=ice-ufrag:fake-answer\r\n");
    std::string certificate = "-----BEGIN CERTIFICATE-----\nfake\n-----END CERTIFICATE-----\n";
    std::string address = "10.0.0.9:5000";
    bool takesAnswers = true;
    std::string error;  // what lastError() says
    std::string appliedAnswer;
    std::function<void()> onClose;      // as close() begins
    std::function<void()> onDestroyed;  // on whichever thread lets go of it last
    std::atomic<uint32_t> silentMs{0};  // how long the peer has not been heard
    std::atomic<int> appliedAnswers{0};
    std::atomic<int> sends{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> detached{false};
    std::atomic<bool> cancelled{false};

private:
    template <typename Pick>
    void fire(Pick pick) {
        std::lock_guard lock(mutex_);
        if (const std::function<void()> callback = pick(callbacks_)) {
            callback();
        }
    }

    std::mutex mutex_;
    PeerLinkCallbacks callbacks_;
};

// A factory for CallSession::makeLink that keeps a pointer to every fake it makes; the call's
// threads may make them while the test looks.
class FakeLinks {
public:
    // Set before the call starts: shapes each link as it is made.
    std::function<void(FakeLink&)> onMade;

    LinkFactory factory() {
        return [this](const AppConfig&, std::string*) {
            auto link = std::make_unique<FakeLink>();
            if (onMade) {
                onMade(*link);
            }
            std::lock_guard lock(mutex_);
            made_.push_back(link.get());
            return link;
        };
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return made_.size();
    }
    // The `index`th made (from 0), or null before it is; valid while the call holds it.
    FakeLink* at(size_t index) const {
        std::lock_guard lock(mutex_);
        return index < made_.size() ? made_[index] : nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::vector<FakeLink*> made_;
};

}  // namespace duetline::test
