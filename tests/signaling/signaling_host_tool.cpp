// A signaling host in a process of its own, so a test can run it under a lowered open-files
// limit (prlimit). Prints "limit N" (its soft open-files limit) and "port N" once it listens on
// a free port, then serves until its stdin closes or "quit" arrives (at most two minutes).
// Every "hello" gets kToolOffer, held back by the optional first argument in milliseconds.
// An answer "good" puts the host into a call (the first one only, as a peer link takes one)
// and prints "in call"; any other answer is rejected.
//   signaling_host_tool [OFFER_DELAY_MS]

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "host_tool_offer.h"
#include "signaling/signaling_server.h"
#include "signaling_test_peers.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int offerDelayMs = argc > 1 ? std::atoi(argv[1]) : 0;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    say("limit " + std::to_string(static_cast<unsigned long long>(limit.rlim_cur)));

    std::atomic<bool> inCall{false};
    std::atomic<bool> answerTaken{false};
    auto offers = [offerDelayMs] {
        if (offerDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(offerDelayMs));
        }
        return std::string(duetline::test::kToolOffer);
    };
    auto answers = [&](const std::string& sdp) {
        if (sdp == "good" && !answerTaken.exchange(true)) {
            inCall.store(true);
            say("in call");
        }
    };
    auto check = [&] { return inCall.load(); };

    std::unique_ptr<duetline::SignalingServer> server;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
        port = duetline::testing::freePort();
        server = duetline::SignalingServer::create(port, offers, answers, check);
    }
    if (!server) {
        say("error cannot bind");
        return 1;
    }
    say("port " + std::to_string(port));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string input;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, 200) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        input.append(chunk, static_cast<size_t>(n));
        if (input.find("quit\n") != std::string::npos) {
            break;
        }
    }
    return 0;
}
