/*
 * Lists the numeric addresses of the network interfaces that are up, and turns such a list into
 * the texts a joiner types. interfaceAddresses() asks the system and filters only by interface
 * state and address family. joinAddressesFor() asks nothing of the system: it parses each text
 * again through classify(), then drops, groups and orders the results. The two share no state.
 */
#include "signaling/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>

namespace duetline {

namespace {

enum class Kind { Usable, Loopback, Unusable };

struct Classified {
    Kind kind = Kind::Unusable;
    bool ipv6 = false;
};

// Tries IPv4, then IPv6; empty means the text is neither, and the caller skips it like an unusable
// address.
std::optional<Classified> classify(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const uint32_t host = ntohl(v4.s_addr);
        const uint32_t top = host >> 24;
        if (top == 127) {
            return Classified{Kind::Loopback, false};
        }
        // 0.0.0.0/8, link-local 169.254/16, multicast and above.
        if (top == 0 || (host >> 16) == 0xa9fe || top >= 224) {
            return Classified{Kind::Unusable, false};
        }
        return Classified{Kind::Usable, false};
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return Classified{Kind::Loopback, true};
        }
        // A link-local address needs the joiner's own interface name to be dialled, and a
        // mapped IPv4 address is listed as IPv4 already.
        if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
            IN6_IS_ADDR_MULTICAST(&v6) || IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_SITELOCAL(&v6)) {
            return Classified{Kind::Unusable, true};
        }
        return Classified{Kind::Usable, true};
    }
    return std::nullopt;
}

// The brackets keep the port's colon apart from the address's own: fd00::2 with port 8080 gives
// [fd00::2]:8080.
std::string withPort(const std::string& address, bool ipv6, uint16_t port) {
    const std::string portText = ":" + std::to_string(port);
    return ipv6 ? "[" + address + "]" + portText : address + portText;
}

}  // namespace

std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry can come without an address, so this is checked before the family is read.
        if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        // Sized for the longest IPv6 text and its terminator, so IPv4 fits too.
        std::array<char, INET6_ADDRSTRLEN> text{};
        const sa_family_t family = entry->ifa_addr->sa_family;
        const void* bytes = nullptr;
        if (family == AF_INET) {
            bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(family, bytes, text.data(), text.size()) != nullptr) {
            addresses.emplace_back(text.data());
        }
    }
    // The texts are copies, so they outlive the list.
    freeifaddrs(list);
    return addresses;
}

std::vector<std::string> joinAddressesFor(const std::vector<std::string>& addresses,
                                          uint16_t port) {
    std::vector<std::string> usable[2];    // IPv4, IPv6
    std::vector<std::string> loopback[2];  // only told when nothing else is there
    for (const std::string& address : addresses) {
        const std::optional<Classified> seen = classify(address);
        if (!seen || seen->kind == Kind::Unusable) {
            continue;
        }
        std::vector<std::string>& into =
            (seen->kind == Kind::Usable ? usable : loopback)[seen->ipv6 ? 1 : 0];
        const std::string text = withPort(address, seen->ipv6, port);
        // The search keeps the first occurrence in its place.
        if (std::find(into.begin(), into.end(), text) == into.end()) {
            into.push_back(text);
        }
    }
    std::vector<std::string>* chosen = usable[0].empty() && usable[1].empty() ? loopback : usable;
    std::vector<std::string> result = chosen[0];
    result.insert(result.end(), chosen[1].begin(), chosen[1].end());
    return result;
}

}  // namespace duetline
