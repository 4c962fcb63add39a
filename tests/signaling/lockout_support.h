#pragma once
// What the lock-out test and benchmark share: a signaling host in a process of its own under a
// chosen open-files limit (signaling_host_tool run through prlimit), a crowd of silent TCP
// connections to it, and one timed joiner. Loopback only.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_tool_offer.h"
#include "peer/child_process.h"
#include "signaling/signaling_client.h"

namespace duetline::test {

// The host tool, limited to `openFiles` descriptors (soft and hard) from its first
// instruction on. offerDelayMs holds back every offer, to check a measurement against.
class LimitedHost {
public:
    explicit LimitedHost(int openFiles, int offerDelayMs = 0)
        : process_({"/usr/bin/prlimit",
                    "--nofile=" + std::to_string(openFiles) + ":" + std::to_string(openFiles),
                    DUETLINE_TOOLS_DIR "/signaling_host_tool", std::to_string(offerDelayMs)}) {
        for (int line = 0; line < 4 && port_ == 0; ++line) {
            const std::optional<std::string> text = process_.readLine(std::chrono::seconds(10));
            if (!text) {
                break;
            }
            if (text->rfind("limit ", 0) == 0) {
                limit_ = std::strtol(text->c_str() + 6, nullptr, 10);
            } else if (text->rfind("port ", 0) == 0) {
                port_ = static_cast<uint16_t>(std::strtol(text->c_str() + 5, nullptr, 10));
            }
        }
    }

    // 0 until the host listens.
    uint16_t port() const { return port_; }
    // The open-files limit the host reported for itself.
    long limit() const { return limit_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // True once the host has said `line` (it says "in call" when an answer puts it in one).
    bool waitForLine(const std::string& line) {
        for (;;) {
            const std::optional<std::string> text = process_.readLine(std::chrono::seconds(10));
            if (!text || *text == line) {
                return text.has_value();
            }
        }
    }

private:
    ChildProcess process_;
    uint16_t port_ = 0;
    long limit_ = -1;
};

// Plain TCP connections to a loopback port that never send a byte; closed abortively at the
// end so no TIME_WAIT is left behind.
class IdleCrowd {
public:
    IdleCrowd(uint16_t port, size_t count) {
        ensureDescriptors(count + 256);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) {
                break;
            }
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }

    ~IdleCrowd() {
        for (const int fd : fds_) {
            ::close(fd);
        }
    }

    IdleCrowd(const IdleCrowd&) = delete;
    IdleCrowd& operator=(const IdleCrowd&) = delete;

    size_t opened() const { return fds_.size(); }

private:
    // This process holds every connection of the crowd, so its own limit must allow them.
    static void ensureDescriptors(size_t wanted) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted &&
            limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    std::vector<int> fds_;
};

// One joiner as the program makes it: connect (10 s), "hello", wait for the offer (10 s).
struct JoinTiming {
    std::unique_ptr<SignalingClient> client;
    std::optional<std::string> offer;
    double openMs = 0;   // from the start to the open WebSocket
    double offerMs = 0;  // from the start to the offer
};

inline JoinTiming timeJoin(const std::string& address) {
    using Clock = std::chrono::steady_clock;
    auto msSince = [](Clock::time_point start) {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    JoinTiming join;
    const Clock::time_point start = Clock::now();
    join.client = SignalingClient::connect(address, 10000);
    join.openMs = msSince(start);
    if (join.client && join.client->sendHello()) {
        join.offer = join.client->waitForOffer(10000);
    }
    join.offerMs = msSince(start);
    return join;
}

}  // namespace duetline::test
