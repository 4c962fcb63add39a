/*
 * Tests a TCP port by binding a short-lived socket to it for each address family, without
 * listening on it. Each socket is closed as its probe returns, which leaves the port for the
 * caller to bind.
 */
#include "signaling/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace duetline {

namespace {

// Owns one descriptor so every return path closes it.
class ProbeSocket {
public:
    explicit ProbeSocket(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~ProbeSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool probeIpv6(uint16_t port) {
    ProbeSocket probe(AF_INET6);
    if (probe.fd() < 0) {
        return true;
    }
    int v6only = 0;
    ::setsockopt(probe.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 address;
    std::memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    // Every bind error counts as taken: a port refused for lack of privilege gives false just as
    // one in use does.
    return ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool probeIpv4(uint16_t port) {
    ProbeSocket probe(AF_INET);
    if (probe.fd() < 0) {
        return true;
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

bool probePort(uint16_t port) {
    // The IPv6 socket is closed before the IPv4 probe binds; still open, its dual-stack wildcard
    // would hold the port and make the second bind fail.
    return probeIpv6(port) && probeIpv4(port);
}

}  // namespace duetline
