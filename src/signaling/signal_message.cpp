/*
 * Turns a SignalMessage into JSON text and back, for both ends of the signaling connection.
 * Writing goes through one function, which makeSignalMessage also ends in, so the rule for leaving
 * out empty members holds for both. Reading checks the JSON itself first, then "type", then the
 * members whose treatment may depend on it. No state is kept between calls, and failures come back
 * as an empty string or an empty optional.
 */
#include "signaling/signal_message.h"

#include <exception>

#include <nlohmann/json.hpp>

namespace duetline {

namespace {

using nlohmann::json;

bool carriesSdp(const std::string& type) {
    return type == "offer" || type == "answer";
}

std::optional<std::string> textMember(const json& value, const char* name) {
    if (auto member = value.find(name); member != value.end() && member->is_string()) {
        return member->get<std::string>();
    }
    return std::nullopt;
}

// An empty string is treated like an absent one, so a member set to "" reads back as nullopt after
// a round trip.
void setText(json& message, const char* name, const std::optional<std::string>& value) {
    if (value && !value->empty()) {
        message[name] = *value;
    }
}

}  // namespace

std::string writeSignalMessage(const SignalMessage& signal) {
    try {
        // nlohmann's object is a std::map, so members come out in byte order of their names.
        json message = json::object();
        message["type"] = signal.type;
        setText(message, "sdp", signal.sdp);
        setText(message, "resume", signal.resume);
        setText(message, "proof", signal.proof);
        setText(message, "code", signal.code);
        setText(message, "confirm", signal.confirm);
        if (signal.canResume) {
            message["can_resume"] = true;
        }
        // Invalid UTF-8 would otherwise throw; U+FFFD keeps the message well-formed JSON.
        return message.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Cannot be mistaken for a message, since even a default SignalMessage yields {"type":""}.
        return {};
    }
}

std::string makeSignalMessage(std::string_view type, std::optional<std::string_view> sdp,
                              std::optional<std::string_view> resume) {
    try {
        SignalMessage message;
        message.type = std::string(type);
        if (sdp) {
            message.sdp = std::string(*sdp);
        }
        if (resume) {
            message.resume = std::string(*resume);
        }
        return writeSignalMessage(message);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<SignalMessage> readSignalMessage(std::string_view text) {
    try {
        // With the last argument false, malformed text gives a discarded value instead of an
        // exception.
        const json value = json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            return std::nullopt;
        }
        SignalMessage message;
        if (auto type = value.find("type"); type != value.end()) {
            if (!type->is_string()) {
                return std::nullopt;
            }
            message.type = type->get<std::string>();
        }
        // Must follow the reading of "type": {"type":"offer","sdp":5} is refused, while
        // {"type":"hello","sdp":5} is kept without an sdp.
        if (auto sdp = value.find("sdp"); sdp != value.end()) {
            if (sdp->is_string()) {
                message.sdp = sdp->get<std::string>();
            } else if (carriesSdp(message.type)) {
                return std::nullopt;
            }
        }
        message.resume = textMember(value, "resume");
        message.proof = textMember(value, "proof");
        message.code = textMember(value, "code");
        message.confirm = textMember(value, "confirm");
        if (auto canResume = value.find("can_resume"); canResume != value.end()) {
            // The type check comes first because get<bool> throws on a non-boolean, which would
            // lose the whole message; "can_resume":1 just reads as false.
            message.canResume = canResume->is_boolean() && canResume->get<bool>();
        }
        return message;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace duetline
