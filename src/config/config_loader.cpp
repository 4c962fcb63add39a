/*
 * Finds the settings file and turns its JSON into an AppConfig. Loading starts from a
 * default-constructed record, and the helpers write to a field only when its key is present with
 * the right type and, for integers, in range, so one bad setting costs only itself. A file that is
 * missing, cannot be parsed or does not hold an object gives the defaults whole. Nothing is kept
 * between calls.
 */
#include "config/config_loader.h"

#include <cstdint>
#include <exception>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace duetline {

namespace {

using nlohmann::json;

const char* const kConfigFileName = "config.json";

// Only numbers written without fraction or exponent count, and the range is checked on the
// value as written, so 65536 or 100000000000 never wrap into range.
bool readInteger(const json& object, const char* key, int64_t low, int64_t high, int32_t& field) {
    // Both limits must be zero or more, since they are cast to unsigned below. The parser stores a
    // positive whole number as unsigned, so a port of 65536 is compared with 65535 there, refused,
    // and the field keeps 8080.
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return false;
    }
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value < static_cast<uint64_t>(low) || value > static_cast<uint64_t>(high)) {
            return false;
        }
        field = static_cast<int32_t>(value);
        return true;
    }
    const int64_t value = it->get<int64_t>();
    if (value < low || value > high) {
        return false;
    }
    field = static_cast<int32_t>(value);
    return true;
}

void readString(const json& object, const char* key, std::string& field) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) {
        field = it->get<std::string>();
    }
}

void readStunList(const json& object, std::vector<std::string>& field) {
    auto it = object.find("stun");
    if (it == object.end() || !it->is_array()) {
        return;
    }
    // Gathered apart so that the default survives a list with no strings: [] or [5] changes
    // nothing, while ["stun:a", 5] replaces the whole list with one URL.
    std::vector<std::string> urls;
    for (const json& element : *it) {
        if (element.is_string()) {
            urls.push_back(element.get<std::string>());
        }
    }
    if (!urls.empty()) {
        field = std::move(urls);
    }
}

void readTurn(const json& object, TurnSettings& turn) {
    auto it = object.find("turn");
    if (it == object.end() || !it->is_object()) {
        return;
    }
    const json& section = *it;
    // Each key stands alone: "enabled" written as the string "true" leaves TURN off, yet the URL
    // and credentials beside it are still read.
    auto enabled = section.find("enabled");
    if (enabled != section.end() && enabled->is_boolean()) {
        turn.enabled = enabled->get<bool>();
    }
    readString(section, "urls", turn.urls);
    readString(section, "username", turn.username);
    readString(section, "password", turn.password);
}

}  // namespace

std::filesystem::path configFilePath() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !executable.has_parent_path()) {
        return kConfigFileName;
    }
    return executable.parent_path() / kConfigFileName;
}

AppConfig loadConfig(const std::filesystem::path& path) {
    try {
        std::error_code error;
        if (!std::filesystem::exists(path, error) || error) {
            return {};
        }
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            return {};
        }
        // Stream extraction: one value is read and whatever follows it is left unread.
        json root;
        file >> root;
        if (!root.is_object()) {
            return {};
        }
        AppConfig config;
        readInteger(root, "signaling_port", 1, 65535, config.signaling_port);
        readInteger(root, "opus_bitrate", 6000, 510000, config.opus_bitrate);
        readStunList(root, config.stun);
        readTurn(root, config.turn);
        if (auto code = root.find("call_code"); code != root.end() && code->is_boolean()) {
            config.call_code = code->get<bool>();
        }
        return config;
    } catch (const std::exception&) {
        // Broken or empty JSON makes the extraction throw and ends here.
        return {};
    }
}

}  // namespace duetline
