// The probe that decides whether a link gets its TURN relay: a relay that answers, over UDP
// or TCP, is there; one that is silent or refuses is left out within the wait. Loopback only.

#include "peer/turn_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace duetline {
namespace {

using namespace std::chrono_literals;

// A loopback socket of `type` on a port of its own; for UDP it answers Binding requests
// (`answer`) or stays silent.
class StandInRelay {
public:
    StandInRelay(int type, bool answer) : fd_(::socket(AF_INET, type, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (type == SOCK_STREAM) {
            ::listen(fd_, 4);
        } else if (answer) {
            server_ = std::thread([this] { answerBindings(); });
        }
    }
    ~StandInRelay() {
        stop_.store(true);
        if (server_.joinable()) {
            server_.join();
        }
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    void answerBindings() {
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            std::array<uint8_t, 1500> request{};
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd_, request.data(), request.size(), 0,
                                           reinterpret_cast<sockaddr*>(&from), &length);
            if (got >= 20 && request[0] == 0x00 && request[1] == 0x01) {
                request[0] = 0x01;  // Binding success, same cookie and transaction ID
                ::sendto(fd_, request.data(), 20, 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    int fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread server_;
};

IceServerUrl relayAt(uint16_t port, const char* transport) {
    IceServerUrl url;
    url.scheme = IceScheme::Turn;
    url.host = "127.0.0.1";
    url.port = port;
    url.transport = transport;
    return url;
}

TEST(TurnProbeTest, ARelayThatAnswersIsThereAndASilentOneIsLeftOutInTime) {
    StandInRelay answering(SOCK_DGRAM, true);
    StandInRelay silent(SOCK_DGRAM, false);
    StandInRelay listening(SOCK_STREAM, false);
    // A port that was free a moment ago: nothing listens there.
    const uint16_t closed = [] {
        StandInRelay gone(SOCK_STREAM, false);
        return gone.port();
    }();
    struct Case {
        const char* name;
        IceServerUrl relay;
        bool answered;
    };
    const Case cases[] = {
        {"udp, answering", relayAt(answering.port(), ""), true},
        {"udp named, answering", relayAt(answering.port(), "udp"), true},
        {"udp, silent", relayAt(silent.port(), "udp"), false},
        {"tcp, listening", relayAt(listening.port(), "tcp"), true},
        {"tcp, refused", relayAt(closed, "tcp"), false},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::shared_ptr<TurnProbe> probe = TurnProbe::start(c.relay);
        EXPECT_EQ(probe->wait(300ms), c.answered) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.name;
        EXPECT_EQ(TurnProbe::sharesStunSocket(c.relay), c.relay.transport != "tcp") << c.name;
    }
    // Cancelled, it answers false at once and for good.
    const std::shared_ptr<TurnProbe> cancelled = TurnProbe::start(relayAt(silent.port(), ""));
    cancelled->cancel();
    EXPECT_FALSE(cancelled->wait(5s));
}

}  // namespace
}  // namespace duetline
