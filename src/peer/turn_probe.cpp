#include "peer/turn_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace duetline {

struct TurnProbe::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<bool> answered;  // set once
};

namespace {

using Clock = std::chrono::steady_clock;

// The probe's own bound: the thread ends by then whatever the relay does (a link waits far
// less, see wait()).
constexpr auto kProbeLimit = std::chrono::milliseconds(1500);
// Binding requests are sent again at these times, as a lost datagram is likely on a busy path.
constexpr int kResendAfterMs[] = {0, 100, 300, 700};

// RFC 8489: a Binding request is a 20-byte header with the magic cookie and a random
// transaction ID; its reply (success 0x0101 or error 0x0111) carries the same ID.
constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// One address of the relay of the given socket type, IPv4 first; empty when it does not
// resolve.
std::optional<sockaddr_storage> resolve(const IceServerUrl& relay, int type, socklen_t& length) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(relay.port);
    if (getaddrinfo(relay.host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        return std::nullopt;
    }
    const addrinfo* chosen = list;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            chosen = entry;
            break;
        }
    }
    std::optional<sockaddr_storage> address;
    if (chosen->ai_addrlen <= sizeof(sockaddr_storage)) {
        address.emplace();
        std::memcpy(&*address, chosen->ai_addr, chosen->ai_addrlen);
        length = static_cast<socklen_t>(chosen->ai_addrlen);
    }
    freeaddrinfo(list);
    return address;
}

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool bindingAnswered(const IceServerUrl& relay, Clock::time_point deadline) {
    socklen_t length = 0;
    const std::optional<sockaddr_storage> address = resolve(relay, SOCK_DGRAM, length);
    if (!address) {
        return false;
    }
    Socket socket(::socket(address->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0 ||
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        return false;
    }
    std::array<uint8_t, 20> request{0x00, 0x01, 0x00, 0x00};
    std::memcpy(request.data() + 4, kMagicCookie, sizeof kMagicCookie);
    if (RAND_bytes(request.data() + 8, 12) != 1) {
        return false;
    }
    const Clock::time_point begun = Clock::now();
    size_t sent = 0;
    for (;;) {
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
        while (sent < std::size(kResendAfterMs) && kResendAfterMs[sent] <= elapsedMs) {
            ::send(socket.fd(), request.data(), request.size(), MSG_NOSIGNAL);
            ++sent;
        }
        int waitMs = remainingMs(deadline);
        if (waitMs == 0) {
            return false;
        }
        if (sent < std::size(kResendAfterMs)) {
            waitMs = std::min<int>(
                waitMs, static_cast<int>(std::max<long long>(1, kResendAfterMs[sent] - elapsedMs)));
        }
        pollfd ready{socket.fd(), POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0) {
            continue;
        }
        std::array<uint8_t, 1500> reply{};
        const ssize_t got = ::recv(socket.fd(), reply.data(), reply.size(), 0);
        const bool isReply =
            got >= 20 && (reply[0] == 0x01) && (reply[1] == 0x01 || reply[1] == 0x11);
        if (isReply && std::memcmp(reply.data() + 4, request.data() + 4, 16) == 0) {
            return true;
        }
    }
}

bool connectionAnswered(const IceServerUrl& relay, Clock::time_point deadline) {
    socklen_t length = 0;
    const std::optional<sockaddr_storage> address = resolve(relay, SOCK_STREAM, length);
    if (!address) {
        return false;
    }
    Socket socket(::socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0) {
        return false;
    }
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&*address), length) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    pollfd ready{socket.fd(), POLLOUT, 0};
    if (::poll(&ready, 1, remainingMs(deadline)) <= 0) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

void settle(TurnProbe::State& state, bool answered) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.answered) {
        state.answered = answered;
        state.cv.notify_all();
    }
}

}  // namespace

TurnProbe::TurnProbe(std::shared_ptr<State> probeState) : state_(std::move(probeState)) {}

bool TurnProbe::sharesStunSocket(const IceServerUrl& relay) {
    return relay.scheme == IceScheme::Turn && (relay.transport.empty() || relay.transport == "udp");
}

std::shared_ptr<TurnProbe> TurnProbe::start(const IceServerUrl& relay) {
    auto probeState = std::make_shared<State>();
    // getaddrinfo cannot be interrupted, so the thread is left to finish on its own, within
    // kProbeLimit of its socket waits; it holds the probe's state, never the link.
    try {
        std::thread([probeState, relay] {
            const Clock::time_point deadline = Clock::now() + kProbeLimit;
            settle(*probeState, sharesStunSocket(relay) ? bindingAnswered(relay, deadline)
                                                        : connectionAnswered(relay, deadline));
        }).detach();
    } catch (...) {
        probeState->answered = false;
    }
    return std::shared_ptr<TurnProbe>(new TurnProbe(std::move(probeState)));
}

bool TurnProbe::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->answered.has_value(); })) {
        state_->answered = false;  // too slow: no relay for this link
        state_->cv.notify_all();
    }
    return *state_->answered;
}

void TurnProbe::cancel() {
    settle(*state_, false);
}

}  // namespace duetline
