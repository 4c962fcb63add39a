#pragma once
// The JSON text messages of the signaling exchange ("hello", "offer", "answer") and their
// reading rules, shared by the server and the client.

#include <optional>
#include <string>
#include <string_view>

namespace duetline {

// Compact JSON with the members in byte order ("sdp" before "type"), non-ASCII written as
// UTF-8; "sdp" is left out when absent or empty.
std::string makeSignalMessage(std::string_view type, std::optional<std::string_view> sdp = {});

struct SignalMessage {
    std::string type;                // empty when the message has no "type"
    std::optional<std::string> sdp;  // empty when the message has no string "sdp"
};

// Empty for text that is not a JSON object, for a non-string "type", and for a non-string
// "sdp" on an "offer" or "answer" (the whole message is then ignored). Never throws.
std::optional<SignalMessage> readSignalMessage(std::string_view text);

}  // namespace duetline
