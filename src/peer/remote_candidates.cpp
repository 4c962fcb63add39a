/*
 * Removes from a remote description the host candidates with a private address that lies in none
 * of this machine's subnets. The interface list supplies the subnets, and each candidate's address
 * is parsed to raw bytes and compared with them bit by bit. Lines that are not host candidates,
 * and addresses that are public or do not parse, pass through unchanged. No state is kept, so the
 * result depends only on the text and the subnets passed in.
 */
#include "peer/remote_candidates.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <optional>
#include <sstream>
#include <string_view>

#include "peer/sdp_lines.h"

namespace duetline {

namespace {

// Address bytes in network order, 4 for IPv4 and 16 for IPv6, so that index 0 is the leading byte
// the prefix and range tests start from.
struct ParsedAddress {
    bool ipv6 = false;
    std::vector<uint8_t> bytes;
};

std::optional<ParsedAddress> parseAddress(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&v4);
        return ParsedAddress{false, std::vector<uint8_t>(raw, raw + 4)};
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return ParsedAddress{true, std::vector<uint8_t>(v6.s6_addr, v6.s6_addr + 16)};
    }
    return std::nullopt;
}

bool inPrefix(const std::vector<uint8_t>& address, const std::vector<uint8_t>& network,
              int prefixLength) {
    // Addresses of different families differ in size and never match; the bound on the prefix
    // keeps the loop from reading past the last byte. A prefix of 0 matches any address of the
    // same size.
    if (address.size() != network.size() || prefixLength < 0 ||
        prefixLength > static_cast<int>(address.size()) * 8) {
        return false;
    }
    for (int bit = 0; bit < prefixLength; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if ((address[bit / 8] & mask) != (network[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

bool isPrivate(const ParsedAddress& address) {
    const std::vector<uint8_t>& a = address.bytes;
    if (!address.ipv6) {
        // The masks cover 172.16 to 172.31 and the shared range 100.64 to 100.127, besides 10.x
        // and 192.168.x.
        return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
               (a[0] == 100 && (a[1] & 0xC0) == 64);
    }
    // Unique local fc00::/7, then link-local fe80::/10.
    return (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

int prefixOf(const sockaddr* mask) {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else {
        bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        size = 16;
    }
    int length = 0;
    for (size_t i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0 && (bytes[i] >> bit) & 1; --bit) {
            ++length;
        }
    }
    return length;
}

// The address of an a=candidate line's host candidate; empty for any other line or type.
std::optional<std::string> hostCandidateAddress(std::string_view line) {
    if (line.substr(0, 2) == "a=") {
        line.remove_prefix(2);
    }
    constexpr std::string_view kPrefix = "candidate:";
    if (line.substr(0, kPrefix.size()) != kPrefix) {
        return std::nullopt;
    }
    // foundation component transport priority address port "typ" type ...
    std::istringstream fields{std::string(line.substr(kPrefix.size()))};
    std::vector<std::string> parts;
    std::string field;
    // Stops after the eighth field, the candidate type, so extensions behind it are not read. A
    // line with fewer fields is no host candidate to the caller and stays in the description.
    while (parts.size() < 8 && fields >> field) {
        parts.push_back(field);
    }
    if (parts.size() < 8 || parts[6] != "typ" || parts[7] != "host") {
        return std::nullopt;
    }
    return parts[4];
}

}  // namespace

std::vector<LocalSubnet> localSubnets() {
    std::vector<LocalSubnet> subnets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return subnets;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may leave either pointer null for an interface, and both are needed to form a
        // subnet.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family == AF_INET) {
            const auto* raw = reinterpret_cast<const uint8_t*>(
                &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
            // Stores the interface's own address, not the network's base address; that is enough,
            // as inPrefix compares only the leading bits. The bytes are copied, so they outlast
            // freeifaddrs below.
            subnets.push_back(
                {false, std::vector<uint8_t>(raw, raw + 4), prefixOf(entry->ifa_netmask)});
        } else if (family == AF_INET6) {
            const uint8_t* raw =
                reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr;
            subnets.push_back(
                {true, std::vector<uint8_t>(raw, raw + 16), prefixOf(entry->ifa_netmask)});
        }
    }
    freeifaddrs(list);
    return subnets;
}

std::string withoutUnreachableHostCandidates(const std::string& sdp,
                                             const std::vector<LocalSubnet>& subnets) {
    std::string result;
    result.reserve(sdp.size());
    forEachSdpLine(sdp, [&](std::string_view line, std::string_view body) {
        bool unreachable = false;
        if (const std::optional<std::string> text = hostCandidateAddress(body)) {
            if (const std::optional<ParsedAddress> address = parseAddress(*text);
                address && isPrivate(*address)) {
                unreachable = true;
                for (const LocalSubnet& subnet : subnets) {
                    if (subnet.ipv6 == address->ipv6 &&
                        inPrefix(address->bytes, subnet.address, subnet.prefixLength)) {
                        unreachable = false;
                        break;
                    }
                }
            }
        }
        if (!unreachable) {
            result.append(line);
        }
    });
    return result;
}

}  // namespace duetline
