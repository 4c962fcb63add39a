#pragma once
// Locating and reading config.json. Whatever cannot be used falls back to its default,
// silently: the program never reports a problem with its settings file.

#include <filesystem>

#include "config/app_config.h"

namespace duetline {

// config.json in the executable's folder, or the bare relative name when that folder is unknown.
std::filesystem::path configFilePath();

// Never throws; any unreadable or malformed file gives the defaults.
AppConfig loadConfig(const std::filesystem::path& path);

}  // namespace duetline
