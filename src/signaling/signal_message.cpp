/*
 * Turns signaling messages into JSON text and back, with failures reported in the result: an empty
 * string when writing, an empty optional when reading. Reading takes "type" first, because it
 * decides how strictly "sdp" is treated.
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

}  // namespace

std::string makeSignalMessage(std::string_view type, std::optional<std::string_view> sdp,
                              std::optional<std::string_view> resume) {
    try {
        // nlohmann's object is a std::map, so members come out in byte order of their names.
        json message = json::object();
        message["type"] = std::string(type);
        if (sdp && !sdp->empty()) {
            message["sdp"] = std::string(*sdp);
        }
        if (resume && !resume->empty()) {
            message["resume"] = std::string(*resume);
        }
        // Invalid UTF-8 would otherwise throw; U+FFFD keeps the message well-formed JSON.
        return message.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
        // Distinct from every written message, which has at least its braces and "type".
        return {};
    }
}

std::optional<SignalMessage> readSignalMessage(std::string_view text) {
    try {
        // The last argument makes a syntax error yield a discarded value instead of an exception.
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
        if (auto sdp = value.find("sdp"); sdp != value.end()) {
            if (sdp->is_string()) {
                message.sdp = sdp->get<std::string>();
            } else if (carriesSdp(message.type)) {
                // So {"type":"offer","sdp":5} is refused, while {"type":"hello","sdp":5} is read
                // with no sdp. An offer that lacks "sdp" altogether still passes, and the caller
                // sees an empty optional there.
                return std::nullopt;
            }
        }
        if (auto resume = value.find("resume"); resume != value.end() && resume->is_string()) {
            message.resume = resume->get<std::string>();
        }
        return message;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace duetline
