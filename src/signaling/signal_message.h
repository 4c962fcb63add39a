#pragma once
// The JSON text messages of the signaling exchange ("hello", "offer", "answer") and their
// reading rules, shared by the server and the client.

#include <optional>
#include <string>
#include <string_view>

namespace duetline {

// Compact JSON with the members in byte order ("resume", "sdp", "type"), non-ASCII written as
// UTF-8; "sdp" and "resume" are left out when absent or empty.
std::string makeSignalMessage(std::string_view type, std::optional<std::string_view> sdp = {},
                              std::optional<std::string_view> resume = {});

struct SignalMessage {
    std::string type;                // empty when the message has no "type"
    std::optional<std::string> sdp;  // empty when the message has no string "sdp"
    // A "hello" from the joiner of a call whose network was cut: the call's secret, which lets
    // it join the call it is in again. Empty when the message has no string "resume".
    std::optional<std::string> resume = std::nullopt;
};

// Empty for text that is not a JSON object, for a non-string "type", and for a non-string
// "sdp" on an "offer" or "answer" (the whole message is then ignored). A non-string "resume"
// counts as absent. Never throws.
std::optional<SignalMessage> readSignalMessage(std::string_view text);

}  // namespace duetline
