#pragma once
// The JSON text messages of the signaling exchange ("hello", "offer", "answer") and their
// reading rules, shared by the server and the client.

#include <optional>
#include <string>
#include <string_view>

namespace duetline {

// Compact JSON with the members in byte order ("resume", "sdp", "type"), non-ASCII written as
// UTF-8; "sdp" and "resume" are left out when absent or empty. Empty if it cannot be written.
std::string makeSignalMessage(std::string_view type, std::optional<std::string_view> sdp = {},
                              std::optional<std::string_view> resume = {});

struct SignalMessage {
    std::string type;                // empty when the message has no "type"
    std::optional<std::string> sdp;  // empty when the message has no string "sdp"
    // A "hello" from the joiner of a call whose network was cut: which call it asks to join
    // again. Empty when the message has no string "resume".
    std::optional<std::string> resume = std::nullopt;
    // The members below are this program's own; peers that do not know them ignore them.
    // "can_resume": true on an offer from a host that takes a joiner back after a cut.
    bool canResume = false;
    // "proof" on a resume "answer": the joiner's signature binding the offer it answers to
    // the certificate of the call's first link (base64).
    std::optional<std::string> proof = std::nullopt;
    // "code" on a "hello" and an "offer": that side's share of the call code exchange; and
    // "confirm" on an "offer" and an "answer": its key confirmation (both base64).
    std::optional<std::string> code = std::nullopt;
    std::optional<std::string> confirm = std::nullopt;
};

// The whole message, as makeSignalMessage writes it; empty members are left out.
std::string writeSignalMessage(const SignalMessage& message);

// Empty for text that is not a JSON object, for a non-string "type", and for a non-string
// "sdp" on an "offer" or "answer" (the whole message is then ignored). A non-string "resume"
// counts as absent. Never throws.
std::optional<SignalMessage> readSignalMessage(std::string_view text);

}  // namespace duetline
