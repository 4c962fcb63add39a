#pragma once
// A PeerLink under test with callbacks that record what arrived, and waits on those records.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "peer/peer_link.h"

namespace duetline::test {

// No ICE servers at all: the default settings name a public STUN server.
inline AppConfig hostOnlyConfig() {
    AppConfig config;
    config.stun.clear();
    config.turn = TurnSettings{};
    return config;
}

using Bytes = std::vector<uint8_t>;

class LinkEndpoint {
public:
    using Clock = std::chrono::steady_clock;

    explicit LinkEndpoint(const AppConfig& config = hostOnlyConfig())
        : link(PeerLink::create(config)) {
        if (!link) {
            return;
        }
        link->setCallbacks({
            [this] { record([this] { ++opened; }); },
            [this](const uint8_t* data, size_t size) {
                // Runs on webrtcbin's thread: copy and return.
                record([&] { messages.emplace_back(data, data + size); });
            },
            [this] {
                record([this] {
                    ++closed;
                    closedAt = Clock::now();
                });
            },
            [this] { record([this] { ++rejected; }); },
        });
    }

    // The link goes first: its callbacks use the members below.
    ~LinkEndpoint() { link.reset(); }
    LinkEndpoint(const LinkEndpoint&) = delete;
    LinkEndpoint& operator=(const LinkEndpoint&) = delete;

    template <typename Predicate>
    bool waitUntil(Predicate predicate, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return predicate(); });
    }

    bool waitOpen(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([this] { return opened > 0; }, limit);
    }
    bool waitMessages(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitUntil([&] { return messages.size() >= count; }, limit);
    }
    bool waitRejected(std::chrono::milliseconds limit) {
        return waitUntil([this] { return rejected > 0; }, limit);
    }
    bool waitClosed(std::chrono::milliseconds limit) {
        return waitUntil([this] { return closed > 0; }, limit);
    }

    std::vector<Bytes> receivedMessages() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    int openCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return opened;
    }
    int closeCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }
    int rejectCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return rejected;
    }
    Clock::time_point closedTime() {
        std::lock_guard<std::mutex> lock(mutex);
        return closedAt;
    }

    std::unique_ptr<PeerLink> link;

private:
    template <typename Change>
    void record(Change change) {
        std::lock_guard<std::mutex> lock(mutex);
        change();
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    int opened = 0;
    int closed = 0;
    int rejected = 0;
    Clock::time_point closedAt{};
    std::vector<Bytes> messages;
};

// Offer from `offerer`, answer from `answerer`, both applied; true once both channels opened.
inline bool connectPair(LinkEndpoint& offerer, LinkEndpoint& answerer) {
    if (!offerer.link || !answerer.link || !offerer.link->openAudioChannel()) {
        return false;
    }
    const std::optional<std::string> offer = offerer.link->createOffer();
    if (!offer || !answerer.link->applyOffer(*offer)) {
        return false;
    }
    const std::optional<std::string> answer = answerer.link->createAnswer();
    if (!answer || !offerer.link->applyAnswer(*answer)) {
        return false;
    }
    return offerer.waitOpen() && answerer.waitOpen();
}

// Message `index` of a test stream: its length cycles through 1 to 1500 bytes, the first is
// 1 byte long, and every byte names the index so a reordering shows.
inline Bytes patternMessage(size_t index) {
    const size_t length = index == 0 ? 1 : 1 + (index * 37) % 1500;
    return Bytes(length, static_cast<uint8_t>(index & 0xFF));
}

// The host part of "ip:port" or "[ip]:port"; empty when there is no port.
inline std::string addressHost(const std::string& address) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return {};
    }
    std::string host = address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

}  // namespace duetline::test
