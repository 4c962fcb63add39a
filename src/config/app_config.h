#pragma once
// The program's settings, read once from config.json; a default-constructed record holds
// every default the program has.

#include <cstdint>
#include <string>
#include <vector>

namespace duetline {

// A public STUN server used when config.json names none.
inline constexpr const char* kDefaultStunServer = "stun:stun.l.google.com:19302";

struct TurnSettings {
    bool enabled = false;
    std::string urls;  // one TURN URL, despite the plural key
    std::string username;
    std::string password;

    bool operator==(const TurnSettings&) const = default;
};

struct AppConfig {
    int32_t signaling_port = 8080;
    std::vector<std::string> stun{kDefaultStunServer};
    TurnSettings turn;
    int32_t opus_bitrate = 64000;
    // The host asks every joiner for a six-digit code it shows, fresh for every call. Off by
    // default: joiners that know nothing of it could not join.
    bool call_code = false;
    // The sound devices the next call uses, by the name the sound system lists them under;
    // empty: the system default. Chosen in the idle panel, not read from config.json.
    std::string capture_device;
    std::string playback_device;

    bool operator==(const AppConfig&) const = default;
};

}  // namespace duetline
