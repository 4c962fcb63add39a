#pragma once
// The host address a joiner types ("host:port" or "[v6 address]:port"), split for connecting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duetline {

struct HostAddress {
    std::string host;  // without the brackets of an IPv6 literal
    uint16_t port = 0;
};

// Empty for text without a host, without a port, with a port outside 1..65535, or with
// characters that cannot be part of a host name or address.
std::optional<HostAddress> parseHostAddress(std::string_view text);

}  // namespace duetline
