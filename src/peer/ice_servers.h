#pragma once
// Turns the STUN and TURN texts of the settings (RFC 7064 and RFC 7065 URIs) into the two forms
// webrtcbin takes, rejecting what it would otherwise swallow silently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"

namespace duetline {

enum class IceScheme { Stun, Stuns, Turn, Turns };

// One parsed STUN or TURN URI. `host` holds an IPv6 literal without its brackets; `user` and
// `password` are unescaped and empty unless the text carried "user:password@".
struct IceServerUrl {
    IceScheme scheme = IceScheme::Stun;
    std::string host;
    uint16_t port = 0;
    std::string transport;  // "udp", "tcp" or empty
    std::string user;
    std::string password;
};

struct StunHost {
    std::string host;  // a name, or an IP literal without brackets
    uint16_t port = 0;
};

// What webrtcbin gets: "stun://host:port" for its `stun-server` property and
// "turn://user:password@host:port[?transport=...]" for `add-turn-server`; empty for none.
// libnice takes one STUN server: `stunHosts` lists every usable entry in order, for the link
// to take the first whose name resolves (`stunServer` is the first of them).
struct IceServerSettings {
    std::string stunServer;
    std::string turnServer;
    std::vector<StunHost> stunHosts;
    // The relay of `turnServer`, parsed, for the probe that asks whether it answers.
    std::optional<IceServerUrl> turnRelay;
};

// Empty when the text is not a STUN or TURN URI of one of the RFC forms.
std::optional<IceServerUrl> parseIceServerUrl(std::string_view text);

// Empty when a non-empty STUN entry is malformed, or when TURN is enabled with a URL that is
// malformed or has no user name and password from either the URL or the settings; then
// *failure (when given) says which, without quoting the settings (a TURN URL may hold a
// password).
std::optional<IceServerSettings> iceServersFromConfig(const AppConfig& config,
                                                      std::string* failure = nullptr);

}  // namespace duetline
