// The Debian package as cpack makes it from this build: what it installs and where, what it
// declares, and that the program it carries starts from its menu entry's command. Nothing is
// installed on the machine: the package is unpacked into a scratch folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop_tools.h"
#include "config/app_config.h"
#include "config/config_loader.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kInstallDir = "/opt/duetline";
const char* const kDesktopEntry = "/usr/share/applications/duetline.desktop";

bool haveCommand(const std::string& name) {
    return test::runCommand("command -v " + name).has_value();
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktopEntryKeys(const fs::path& path) {
    std::map<std::string, std::string> keys;
    std::istringstream in(readFile(path));
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
        } else if (inGroup && !line.empty() && line.front() != '#') {
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                keys[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
    }
    return keys;
}

// Width and height from a PNG's header chunk, or nullopt for anything that is not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(const fs::path& path) {
    const std::string bytes = readFile(path);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    auto big = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) {
            value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
        }
        return value;
    };
    return std::make_pair(big(16), big(20));
}

// Builds the package once into a scratch folder and unpacks it there.
class DebianPackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps"}) {
            if (!haveCommand(tool)) {
                skipReason_ = std::string("needs ") + tool +
                              " (cpack comes with cmake, the others with dpkg and dpkg-dev)";
                return;
            }
        }
        scratch_ = fs::temp_directory_path() / ("duetline-package-" + std::to_string(getpid()));
        fs::create_directories(scratch_);
        const std::string config = std::string(DUETLINE_BINARY_DIR) + "/CPackConfig.cmake";
        if (!test::runCommand("cpack --config '" + config + "' -G DEB -B '" + scratch_.string() +
                              "' >/dev/null")) {
            return;
        }
        for (const auto& entry : fs::directory_iterator(scratch_)) {
            if (entry.path().extension() == ".deb") {
                deb_ = entry.path();
            }
        }
        if (!deb_.empty()) {
            test::runCommand("dpkg-deb -x '" + deb_.string() + "' '" + root().string() + "'");
        }
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        if (!scratch_.empty()) {
            fs::remove_all(scratch_, ignored);
        }
    }
    void SetUp() override {
        if (!skipReason_.empty()) {
            GTEST_SKIP() << skipReason_;
        }
        ASSERT_FALSE(deb_.empty()) << "cpack made no .deb in " << scratch_;
    }

    static fs::path root() { return scratch_ / "root"; }
    // Where an absolute installed path lands in the unpacked copy.
    static fs::path unpacked(const std::string& installed) { return root() / installed.substr(1); }
    static std::string field(const std::string& name) {
        return trimmed(
            test::runCommand("dpkg-deb -f '" + deb_.string() + "' " + name).value_or(""));
    }

    static inline std::string skipReason_;
    static inline fs::path scratch_;
    static inline fs::path deb_;
};

TEST_F(DebianPackageTest, InstallsTheProgramItsSettingsMenuEntryAndIconsAndNothingElse) {
    const std::string arch = trimmed(test::runCommand("dpkg --print-architecture").value_or(""));
    EXPECT_EQ(deb_.filename().string(), "duetline_" + field("Version") + "_" + arch + ".deb");
    EXPECT_EQ(field("Package"), "duetline");
    EXPECT_EQ(field("Architecture"), arch);

    const std::set<std::string> expected = {
        "/opt/duetline/duetline",
        "/opt/duetline/config.json",
        "/usr/share/applications/duetline.desktop",
        "/usr/share/icons/hicolor/scalable/apps/duetline.svg",
        "/usr/share/icons/hicolor/48x48/apps/duetline.png",
        "/usr/share/icons/hicolor/64x64/apps/duetline.png",
        "/usr/share/icons/hicolor/128x128/apps/duetline.png",
        "/usr/share/icons/hicolor/256x256/apps/duetline.png",
    };
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (!entry.is_directory()) {
            files.insert("/" + fs::relative(entry.path(), root()).string());
        }
    }
    EXPECT_EQ(files, expected);

    const auto program = fs::status(unpacked("/opt/duetline/duetline")).permissions();
    EXPECT_NE(program & fs::perms::others_exec, fs::perms::none);
    // An upgrade keeps the user's edits to the settings.
    EXPECT_EQ(
        trimmed(test::runCommand("dpkg-deb -I '" + deb_.string() + "' conffiles").value_or("")),
        "/opt/duetline/config.json");

    for (int size : {48, 64, 128, 256}) {
        const std::string edge = std::to_string(size);
        const auto found = pngSize(
            unpacked("/usr/share/icons/hicolor/" + edge + "x" + edge + "/apps/duetline.png"));
        EXPECT_EQ(found, std::make_pair(static_cast<uint32_t>(size), static_cast<uint32_t>(size)))
            << edge;
    }
    EXPECT_NE(
        readFile(unpacked("/usr/share/icons/hicolor/scalable/apps/duetline.svg")).find("<svg"),
        std::string::npos);
}

TEST_F(DebianPackageTest, DeclaresWhatTheProgramLinksAndLoads) {
    const std::string depends = field("Depends");
    // From dpkg-shlibdeps (linked), then what GStreamer, SDL and the window load at run time.
    for (const char* package :
         {"libc6", "libsdl2-2.0-0", "libopus0", "libgstreamer1.0-0",
          "libgstreamer-plugins-bad1.0-0", "libssl3", "gstreamer1.0-plugins-base",
          "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad", "gstreamer1.0-nice", "libgl1",
          "fonts-dejavu-core"}) {
        const std::string name = package;
        bool listed = false;
        std::istringstream items(depends);
        std::string item;
        while (std::getline(items, item, ',')) {
            item.erase(0, item.find_first_not_of(' '));
            listed = listed || item.substr(0, item.find(' ')) == name;
        }
        EXPECT_TRUE(listed) << name << " missing from Depends: " << depends;
    }
    EXPECT_FALSE(field("Maintainer").empty());
    EXPECT_FALSE(field("Description").empty());
}

// The packaged settings are the program's own defaults, every key written out so a user sees
// what there is to change.
TEST_F(DebianPackageTest, SettingsFileHoldsEveryKeyAtItsDefault) {
    const fs::path settings = unpacked("/opt/duetline/config.json");
    const AppConfig read = loadConfig(settings);
    const AppConfig defaults;
    EXPECT_EQ(read.signaling_port, defaults.signaling_port);
    EXPECT_EQ(read.opus_bitrate, defaults.opus_bitrate);
    EXPECT_EQ(read.stun, defaults.stun);
    EXPECT_EQ(read.turn.enabled, defaults.turn.enabled);
    EXPECT_EQ(read.turn.urls, defaults.turn.urls);
    EXPECT_EQ(read.turn.username, defaults.turn.username);
    EXPECT_EQ(read.turn.password, defaults.turn.password);
    EXPECT_TRUE(read == defaults) << "a setting not compared above differs";
    const auto json = nlohmann::json::parse(readFile(settings), nullptr, false);
    ASSERT_TRUE(json.is_object());
    std::set<std::string> keys;
    for (const auto& [key, value] : json.items()) {
        keys.insert(key);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"signaling_port", "opus_bitrate", "stun", "turn"}));
}

TEST_F(DebianPackageTest, MenuEntryStartsTheInstalledProgramWithItsIcon) {
    const fs::path entry = unpacked(kDesktopEntry);
    auto keys = desktopEntryKeys(entry);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Duetline");
    EXPECT_EQ(keys["Exec"], std::string(kInstallDir) + "/duetline");
    EXPECT_EQ(keys["Icon"], "duetline");
    EXPECT_EQ(keys["Terminal"], "false");
    EXPECT_TRUE(
        fs::exists(unpacked("/usr/share/icons/hicolor/48x48/apps/" + keys["Icon"] + ".png")));
    if (haveCommand("desktop-file-validate")) {
        // It prints nothing for an entry without errors, warnings or hints.
        EXPECT_EQ(test::runCommand("desktop-file-validate '" + entry.string() + "'"),
                  std::optional<std::string>(""));
    }

    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "starting it needs an X display (source scripts/test-services.sh; "
                        "start_display)";
    }
    // The entry's command from a copy of the unpacked folder whose settings keep any call on
    // this machine, run in a working folder of its own.
    const fs::path folder = scratch_ / "run" / "duetline";
    const fs::path work = scratch_ / "run" / "work";
    fs::create_directories(folder);
    fs::create_directories(work);
    const fs::path executable = unpacked(keys["Exec"]);
    ASSERT_TRUE(fs::is_regular_file(executable)) << keys["Exec"];
    fs::copy_file(executable, folder / executable.filename());
    std::ofstream(folder / "config.json") << R"({"stun": [""]})";
    std::map<std::string, std::optional<std::string>> environment{{"SDL_VIDEODRIVER", "x11"}};
    // In a sanitized build the GL driver, unloaded at exit, leaves allocations no leak check
    // can attribute; every memory error check stays on.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
        environment["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    }
    test::ChildProcess program(folder / executable.filename(), work, environment);
    const auto window = test::findWindow(program.pid(), "Duetline", 10s);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(test::askWindowToClose(*window));
    EXPECT_EQ(program.waitForExit(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace duetline
