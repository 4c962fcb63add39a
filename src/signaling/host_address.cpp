#include "signaling/host_address.h"

#include <algorithm>
#include <cstddef>

#include "config/port_number.h"

namespace duetline {

namespace {

// Anything else (spaces, '/', '@', '?', control bytes...) would make the URL mean something
// other than one host and port, or send a name lookup for text that is not a name.
bool isHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '%';
}

bool isSurroundingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// RFC 1035's limit for a whole name; a longer one can only fail its lookup.
constexpr size_t kMaxHostNameChars = 253;

}  // namespace

std::optional<HostAddress> parseHostAddress(std::string_view text) {
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        const bool literal = std::all_of(host.begin(), host.end(), [](char c) {
            return c == ':' || (isHostChar(c) && c != '_');
        });
        if (host.find(':') == std::string_view::npos || !literal) {
            return std::nullopt;
        }
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        rest = text.substr(colon);
        if (!std::all_of(host.begin(), host.end(), isHostChar)) {
            return std::nullopt;
        }
    }
    if (host.empty() || host.size() > kMaxHostNameChars || rest.empty() || rest.front() != ':') {
        return std::nullopt;
    }
    const std::optional<uint16_t> port = parsePortNumber(rest.substr(1));
    if (!port) {
        return std::nullopt;
    }
    return HostAddress{std::string(host), *port};
}

std::string_view trimAddressText(std::string_view text) {
    while (!text.empty() && isSurroundingSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSurroundingSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace duetline
