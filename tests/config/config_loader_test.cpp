/*
 * Checks how the text of a settings file becomes an AppConfig and where the program looks for that
 * file. The table test writes one text after another to a scratch folder, loads each through
 * loadConfig and compares the result with an expected AppConfig, built by small helpers that start
 * from the defaults and change one setting. Further tests pin the defaults themselves, cover paths
 * that cannot be read, and compare configFilePath with the tools folder. The last one runs a
 * copied executable as a separate process and searches its printed settings.
 */
#include "config/config_loader.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace duetline {
namespace {

namespace fs = std::filesystem;

// A scratch folder that is removed with the test.
class ScratchDir {
public:
    // The process id keeps test processes that run at the same time apart, but two objects with
    // the same name in one process would share a folder, so each test passes its own name.
    // Removing the folder first clears what an interrupted run with a reused id may have left.
    explicit ScratchDir(const std::string& name) {
        path_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        // The overload taking an error code does not report file system errors by throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

    // The temporary stream is destroyed at the end of its statement, so the contents are flushed
    // and the file closed before the path is returned. Binary mode keeps line endings and the
    // byte-order mark as given, and opening truncates, so a name can be reused.
    fs::path write(const std::string& name, const std::string& contents) const {
        const fs::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }

private:
    fs::path path_;
};

// The expected value is a whole AppConfig, so each case also checks that settings it does not
// mention kept their defaults.
struct Case {
    const char* name;
    std::string contents;
    AppConfig expected;
};

AppConfig port(int32_t value) {
    AppConfig config;
    config.signaling_port = value;
    return config;
}

AppConfig bitrate(int32_t value) {
    AppConfig config;
    config.opus_bitrate = value;
    return config;
}

// Only the true value needs a helper: false is the default, so the "call code off" case expects
// kDefaults.
AppConfig withCallCode() {
    AppConfig config;
    config.call_code = true;
    return config;
}

// The given list replaces the default server instead of being added to it.
AppConfig stun(std::vector<std::string> urls) {
    AppConfig config;
    config.stun = std::move(urls);
    return config;
}

AppConfig turn(bool enabled, std::string urls, std::string user, std::string password) {
    AppConfig config;
    config.turn = {enabled, std::move(urls), std::move(user), std::move(password)};
    return config;
}

// Stands for a rejected file as well as for a single rejected value, since both fall back to the
// same defaults.
const AppConfig kDefaults{};

// A bad value falls back to its own default and is not clamped: port 65536 gives 8080, not 65535,
// while a good bitrate beside a bad port is kept. Ports run from 1 to 65535 and bitrates from 6000
// to 510000, both ends included. 4294976296 is 2^32 + 9000, so narrowing to 32 bits before the
// range check would wrongly yield the valid port 9000. With duplicate keys the later one decides
// even when invalid: 9000 then 0 gives 8080.
std::vector<Case> cases() {
    AppConfig full;
    full.signaling_port = 9000;
    full.opus_bitrate = 32000;
    full.stun = {"stun:10.0.0.1:3478"};
    full.turn = {true, "turn:10.0.0.2:3478?transport=udp", "user", "p@ss:w/rd"};
    // Non-strings in the stun list are dropped, and a list left with nothing means the default
    // server, yet empty strings count as entries. The turn fields are judged one by one:
    // "enabled": "yes" leaves it false while the urls beside it are still taken.
    return {
        {"empty file", "", kDefaults},
        {"only whitespace", " \n\t\r\n ", kDefaults},
        {"line comment", "// settings\n{\"signaling_port\": 9000}", kDefaults},
        {"block comment", "/* x */ {\"signaling_port\": 9000}", kDefaults},
        {"not json", "signaling_port = 9000", kDefaults},
        {"truncated object", "{\"signaling_port\": 9000", kDefaults},
        {"top-level array", "[{\"signaling_port\": 9000}]", kDefaults},
        {"top-level number", "9000", kDefaults},
        {"top-level string", "\"9000\"", kDefaults},
        {"top-level null", "null", kDefaults},
        {"empty object", "{}", kDefaults},
        {"every key", R"({"signaling_port": 9000, "opus_bitrate": 32000,
            "stun": ["stun:10.0.0.1:3478"],
            "turn": {"enabled": true, "urls": "turn:10.0.0.2:3478?transport=udp",
                     "username": "user", "password": "p@ss:w/rd"}})",
         full},
        {"unknown keys ignored", R"({"Signaling_Port": 1, "volume": 3, "signaling_port": 9000})",
         port(9000)},
        {"port 1", R"({"signaling_port": 1})", port(1)},
        {"port 65535", R"({"signaling_port": 65535})", port(65535)},
        {"port 0", R"({"signaling_port": 0})", kDefaults},
        {"port 65536", R"({"signaling_port": 65536})", kDefaults},
        {"port -1", R"({"signaling_port": -1})", kDefaults},
        {"port -8080", R"({"signaling_port": -8080})", kDefaults},
        // 100000000000 is 0x174876E800: narrowed first, its low 32 bits would be 4160749568.
        {"port beyond 32 bits", R"({"signaling_port": 100000000000})", kDefaults},
        {"port 2^32 + 9000", R"({"signaling_port": 4294976296})", kDefaults},
        {"port beyond 64 bits", R"({"signaling_port": 100000000000000000000000})", kDefaults},
        {"port as string", R"({"signaling_port": "9000"})", kDefaults},
        {"port with fraction", R"({"signaling_port": 9000.0})", kDefaults},
        {"port with exponent", R"({"signaling_port": 8.08e3})", kDefaults},
        {"port null", R"({"signaling_port": null})", kDefaults},
        {"port true", R"({"signaling_port": true})", kDefaults},
        {"bitrate 6000", R"({"opus_bitrate": 6000})", bitrate(6000)},
        {"bitrate 510000", R"({"opus_bitrate": 510000})", bitrate(510000)},
        {"bitrate 5999", R"({"opus_bitrate": 5999})", kDefaults},
        {"bitrate 510001", R"({"opus_bitrate": 510001})", kDefaults},
        {"bitrate with fraction", R"({"opus_bitrate": 32000.5})", kDefaults},
        {"bad port keeps good bitrate", R"({"signaling_port": "x", "opus_bitrate": 24000})",
         bitrate(24000)},
        {"call code on", R"({"call_code": true})", withCallCode()},
        {"call code off", R"({"call_code": false})", kDefaults},
        {"call code as text", R"({"call_code": "true"})", kDefaults},
        {"call code as number", R"({"call_code": 1})", kDefaults},
        {"stun empty array", R"({"stun": []})", kDefaults},
        {"stun numbers only", R"({"stun": [1, 2]})", kDefaults},
        {"stun mixed", R"({"stun": [1, "stun:a:1", null, "stun:b:2"]})",
         stun({"stun:a:1", "stun:b:2"})},
        {"stun single string", R"({"stun": "stun:a:1"})", kDefaults},
        {"stun empty strings", R"({"stun": ["", ""]})", stun({"", ""})},
        {"turn true", R"({"turn": true})", kDefaults},
        {"turn string", R"({"turn": "turn:a"})", kDefaults},
        {"turn array", R"({"turn": [{"enabled": true}]})", kDefaults},
        {"turn enabled yes", R"({"turn": {"enabled": "yes", "urls": "turn:a"}})",
         turn(false, "turn:a", "", "")},
        {"turn enabled 1", R"({"turn": {"enabled": 1}})", kDefaults},
        {"turn urls array", R"({"turn": {"enabled": true, "urls": ["turn:a"]}})",
         turn(true, "", "", "")},
        {"turn empty urls", R"({"turn": {"enabled": true, "urls": "", "username": "u"}})",
         turn(true, "", "u", "")},
        {"trailing text same line", R"({"signaling_port": 9000} trailing words)", port(9000)},
        {"trailing text later lines", "{\"signaling_port\": 9000}\n{\"signaling_port\": 1}\n#",
         port(9000)},
        {"duplicate key later wins", R"({"signaling_port": 9000, "signaling_port": 9001})",
         port(9001)},
        {"duplicate key later invalid", R"({"signaling_port": 9000, "signaling_port": 0})",
         kDefaults},
        {"byte-order mark", "\xEF\xBB\xBF{\"signaling_port\": 9000}", port(9000)},
        {"non-ASCII values", R"({"turn": {"username": "jürgen", "password": "パス"}})",
         turn(false, "", "jürgen", "パス")},
    };
}

// Gives failure messages readable values. The quotes make empty strings visible: a list of two
// prints as stun=['' '' ], an empty list as stun=[].
std::string describe(const AppConfig& config) {
    std::string text = "port=" + std::to_string(config.signaling_port) +
                       " bitrate=" + std::to_string(config.opus_bitrate) +
                       " call_code=" + std::to_string(config.call_code) + " stun=[";
    for (const auto& url : config.stun) {
        text += "'" + url + "' ";
    }
    text += "] turn={" + std::to_string(config.turn.enabled) + " '" + config.turn.urls + "' '" +
            config.turn.username + "' '" + config.turn.password + "'}";
    return text;
}

TEST(LoadConfig, TableOfFiles) {
    ScratchDir dir("duetline-config");
    for (const Case& c : cases()) {
        const fs::path file = dir.write("config.json", c.contents);
        const AppConfig loaded = loadConfig(file);
        // The text comparison shows which values differ, the equality below uses the type's own
        // operator. Neither stops the loop, so one run reports every failing case.
        EXPECT_EQ(describe(loaded), describe(c.expected)) << "case: " << c.name;
        EXPECT_TRUE(loaded == c.expected) << "case: " << c.name;
    }
}

// The table compares against kDefaults, which would change along with the struct, so the literal
// values are pinned here.
TEST(LoadConfig, DefaultsHoldOnePublicStunServer) {
    const AppConfig config;
    EXPECT_EQ(config.signaling_port, 8080);
    EXPECT_EQ(config.opus_bitrate, 64000);
    // Stops the test here on a wrong size, because the lines below index the first entry.
    ASSERT_EQ(config.stun.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(config.stun[0].rfind("stun:", 0), 0u);
    EXPECT_EQ(std::count(config.stun[0].begin(), config.stun[0].end(), ':'), 2);
    EXPECT_FALSE(config.turn.enabled);
    EXPECT_TRUE(config.turn.urls.empty() && config.turn.username.empty() &&
                config.turn.password.empty());
}

TEST(LoadConfig, MissingOrUnreadablePathsGiveDefaults) {
    ScratchDir dir("duetline-config-paths");
    EXPECT_TRUE(loadConfig(dir.path() / "absent.json") == kDefaults);
    // A folder named config.json exists but cannot be read as a file.
    fs::create_directories(dir.path() / "config.json");
    EXPECT_TRUE(loadConfig(dir.path() / "config.json") == kDefaults);
    EXPECT_TRUE(loadConfig("") == kDefaults);
}

TEST(ConfigFilePath, IsBesideTheRunningExecutable) {
    const fs::path path = configFilePath();
    EXPECT_EQ(path.filename(), "config.json");
    EXPECT_TRUE(path.is_absolute());
    // Compares the folders themselves rather than their spelling, so a symbolic link or a ".." in
    // either path does not matter.
    EXPECT_TRUE(fs::equivalent(path.parent_path(), fs::path(DUETLINE_TOOLS_DIR)));
}

// The single quotes keep the shell from splitting a path at its spaces; a path that itself holds a
// single quote would break the command. If the pipe cannot be opened the result is empty, and the
// caller's searches then fail.
std::string runAndCapture(const fs::path& program) {
    std::string output;
    FILE* pipe = ::popen(("'" + program.string() + "'").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    std::array<char, 256> chunk{};
    // Each read takes at most 255 characters plus the terminator, so a longer line arrives in
    // pieces that are joined here.
    while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe) != nullptr) {
        output += chunk.data();
    }
    ::pclose(pipe);
    return output;
}

// A real executable copied into a folder whose name is not ASCII finds the file beside it,
// whatever the working directory is.
TEST(ConfigFilePath, ExecutableInNonAsciiFolderReadsItsOwnFile) {
    ScratchDir dir("duetline-config-exe");
    const fs::path folder = dir.path() / "Zürich 東京 ÆØÅ";
    fs::create_directories(folder);
    const fs::path program = folder / "config_probe_tool";
    fs::copy_file(fs::path(DUETLINE_TOOLS_DIR) / "config_probe_tool", program);
    // The file is closed at the end of this statement, before the program starts. Port 9123
    // differs from the default 8080, so finding it in the output proves this file was read.
    std::ofstream(folder / "config.json") << R"({"signaling_port": 9123, "stun": ["stun:x:1"]})";

    const std::string output = runAndCapture(program);
    EXPECT_NE(output.find("path=" + (folder / "config.json").string() + "\n"), std::string::npos)
        << output;
    // The newline in the searched text ties the match to the end of the value: 91234 would not
    // pass for 9123.
    EXPECT_NE(output.find("signaling_port=9123\n"), std::string::npos) << output;
    EXPECT_NE(output.find("stun=stun:x:1\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace duetline
