#pragma once
// The host address a joiner types ("host:port" or "[v6 address]:port"), split for connecting.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duetline {

struct HostAddress {
    std::string host;  // without the brackets of an IPv6 literal
    uint16_t port = 0;
};

// The longest text any address can be: a 253-character DNS name, a colon and a 5-digit port.
inline constexpr size_t kMaxHostAddressChars = 253 + 1 + 5;

// What the window says for text that cannot be an address, before any connection is tried.
inline constexpr char kNotAnAddressText[] =
    "not an address: expected host:port, for example 192.168.1.20:8080";

// Empty for text without a host, without a port, with a port outside 1..65535, with a host
// longer than a DNS name can be, or with characters that cannot be part of a host name or
// address.
std::optional<HostAddress> parseHostAddress(std::string_view text);

// The text without the spaces, tabs and line breaks around it, as a pasted address has them.
std::string_view trimAddressText(std::string_view text);

}  // namespace duetline
