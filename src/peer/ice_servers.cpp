#include "peer/ice_servers.h"

#include <arpa/inet.h>
#include <glib.h>

#include <cctype>

#include "config/port_number.h"

namespace duetline {
namespace {

constexpr uint16_t kDefaultPort = 3478;
constexpr uint16_t kDefaultTlsPort = 5349;

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<IceScheme> parseScheme(std::string_view text) {
    if (equalsNoCase(text, "stun")) {
        return IceScheme::Stun;
    }
    if (equalsNoCase(text, "stuns")) {
        return IceScheme::Stuns;
    }
    if (equalsNoCase(text, "turn")) {
        return IceScheme::Turn;
    }
    if (equalsNoCase(text, "turns")) {
        return IceScheme::Turns;
    }
    return std::nullopt;
}

bool isTurn(IceScheme scheme) {
    return scheme == IceScheme::Turn || scheme == IceScheme::Turns;
}

bool isSecure(IceScheme scheme) {
    return scheme == IceScheme::Stuns || scheme == IceScheme::Turns;
}

// A DNS name or an IPv4 address: letters, digits, dots and hyphens, no empty label, no label
// starting or ending with a hyphen.
bool isValidHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    size_t labelStart = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            const size_t length = i - labelStart;
            if (length == 0 || length > 63 || host[labelStart] == '-' || host[i - 1] == '-') {
                return false;
            }
            labelStart = i + 1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(host[i]);
        if (!std::isalnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

bool isValidIpv6(const std::string& host) {
    in6_addr address{};
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

std::optional<std::string> unescape(std::string_view text) {
    const std::string copy(text);
    gchar* raw = g_uri_unescape_string(copy.c_str(), nullptr);
    if (raw == nullptr) {
        return std::nullopt;
    }
    std::string result(raw);
    g_free(raw);
    return result;
}

std::string escape(const std::string& text) {
    gchar* raw = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string result(raw != nullptr ? raw : "");
    g_free(raw);
    return result;
}

std::string hostForUri(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::optional<IceServerUrl> parseIceServerUrl(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<IceScheme> scheme = parseScheme(text.substr(0, colon));
    if (!scheme) {
        return std::nullopt;
    }
    IceServerUrl url;
    url.scheme = *scheme;
    std::string_view rest = text.substr(colon + 1);
    // The RFC forms have no "//", but GStreamer's own form does; both mean the same server.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
    }
    if (rest.find('#') != std::string_view::npos) {
        return std::nullopt;
    }

    const size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        const std::string_view query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        constexpr std::string_view kTransport = "transport=";
        if (!isTurn(url.scheme) || query.size() <= kTransport.size() ||
            !equalsNoCase(query.substr(0, kTransport.size()), kTransport)) {
            return std::nullopt;
        }
        const std::string_view value = query.substr(kTransport.size());
        if (equalsNoCase(value, "udp")) {
            url.transport = "udp";
        } else if (equalsNoCase(value, "tcp")) {
            url.transport = "tcp";
        } else {
            return std::nullopt;
        }
    }

    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) {
        if (!isTurn(url.scheme)) {
            return std::nullopt;
        }
        const std::string_view userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const size_t separator = userInfo.find(':');
        const std::optional<std::string> user = unescape(userInfo.substr(0, separator));
        const std::optional<std::string> password = separator == std::string_view::npos
                                                        ? std::optional<std::string>(std::string())
                                                        : unescape(userInfo.substr(separator + 1));
        if (!user || !password) {
            return std::nullopt;
        }
        url.user = *user;
        url.password = *password;
    }

    std::string_view portText;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        url.host = std::string(rest.substr(1, close - 1));
        if (!isValidIpv6(url.host)) {
            return std::nullopt;
        }
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
            hasPort = true;
        }
    } else {
        const size_t portColon = rest.find(':');
        url.host = std::string(rest.substr(0, portColon));
        if (!isValidHostName(url.host)) {
            return std::nullopt;
        }
        if (portColon != std::string_view::npos) {
            portText = rest.substr(portColon + 1);
            hasPort = true;
        }
    }
    if (hasPort) {
        const std::optional<uint16_t> port = parsePortNumber(portText);
        if (!port) {
            return std::nullopt;
        }
        url.port = *port;
    } else {
        url.port = isSecure(url.scheme) ? kDefaultTlsPort : kDefaultPort;
    }
    return url;
}

std::optional<IceServerSettings> iceServersFromConfig(const AppConfig& config,
                                                      std::string* failure) {
    const auto fail = [failure](const char* why) -> std::optional<IceServerSettings> {
        if (failure != nullptr) {
            *failure = why;
        }
        return std::nullopt;
    };
    IceServerSettings settings;
    for (const std::string& entry : config.stun) {
        if (entry.empty()) {
            continue;
        }
        const std::optional<IceServerUrl> url = parseIceServerUrl(entry);
        if (!url || isTurn(url->scheme)) {
            return fail("a STUN server setting is not a stun: URL");
        }
        // libnice has one STUN slot and no STUN over TLS: a "stuns" entry is valid but unused.
        if (url->scheme != IceScheme::Stun) {
            continue;
        }
        if (settings.stunServer.empty()) {
            settings.stunServer =
                "stun://" + hostForUri(url->host) + ":" + std::to_string(url->port);
        }
        settings.stunHosts.push_back({url->host, url->port});
    }

    const TurnSettings& turn = config.turn;
    if (turn.enabled && !turn.urls.empty()) {
        const std::optional<IceServerUrl> url = parseIceServerUrl(turn.urls);
        if (!url) {
            return fail("the TURN server setting is not a turn: URL");
        }
        // The entry is a relay whatever scheme its text carried.
        const std::string user = turn.username.empty() ? url->user : turn.username;
        const std::string password = turn.password.empty() ? url->password : turn.password;
        if (user.empty() || password.empty()) {
            return fail("the TURN server has no user name and password");
        }
        settings.turnServer = std::string(isSecure(url->scheme) ? "turns://" : "turn://") +
                              escape(user) + ":" + escape(password) + "@" + hostForUri(url->host) +
                              ":" + std::to_string(url->port);
        if (!url->transport.empty()) {
            settings.turnServer += "?transport=" + url->transport;
        }
        settings.turnRelay = *url;
    }
    return settings;
}

}  // namespace duetline
