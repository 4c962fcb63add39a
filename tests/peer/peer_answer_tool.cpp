// A peer in a process of its own, for the tests that must lose a peer abruptly: reads an offer
// from stdin (lines, then "."), writes the answer the same way, then sends a 166-byte message
// every 20 ms once the channel is open, for at most two minutes.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "peer/peer_link.h"

int main() {
    duetline::AppConfig config;
    config.stun.clear();
    std::unique_ptr<duetline::PeerLink> link = duetline::PeerLink::create(config);
    if (!link) {
        return 1;
    }
    std::atomic<bool> open{false};
    link->setCallbacks({[&] { open.store(true); }, {}, {}, {}});
    std::string sdp;
    std::string line;
    while (std::getline(std::cin, line) && line != ".") {
        sdp += line + "\r\n";
    }
    if (!link->applyOffer(sdp)) {
        return 2;
    }
    const std::optional<std::string> answer = link->createAnswer();
    if (!answer) {
        return 3;
    }
    std::cout << duetline::test::sdpToLines(*answer) << std::flush;
    std::vector<uint8_t> message(166, 0x42);
    for (uint32_t tick = 0; tick < 6000; ++tick) {
        if (open.load()) {
            message[0] = static_cast<uint8_t>(tick);
            link->send(message.data(), message.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
