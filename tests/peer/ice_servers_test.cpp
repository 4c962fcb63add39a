#include "peer/ice_servers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace duetline {
namespace {

struct Case {
    std::string name;
    std::vector<std::string> stun;
    TurnSettings turn;
    bool valid;
    std::string stunServer;
    std::string turnServer;
};

TEST(IceServersTest, ConvertsSettingsUrls) {
    const TurnSettings off;
    auto turn = [](std::string url, std::string user = "", std::string password = "") {
        return TurnSettings{true, std::move(url), std::move(user), std::move(password)};
    };
    const std::vector<Case> cases = {
        {"no servers", {}, off, true, "", ""},
        {"empty entries only", {"", ""}, off, true, "", ""},
        {"default port", {"stun:10.77.0.1"}, off, true, "stun://10.77.0.1:3478", ""},
        {"explicit port",
         {"stun:stun.example.org:19302"},
         off,
         true,
         "stun://stun.example.org:19302",
         ""},
        {"empty entry skipped",
         {"", "stun:10.77.0.1:3479"},
         off,
         true,
         "stun://10.77.0.1:3479",
         ""},
        {"first valid wins",
         {"stun:a.example:1", "stun:b.example:2"},
         off,
         true,
         "stun://a.example:1",
         ""},
        {"gstreamer form accepted",
         {"stun://10.77.0.1:3478"},
         off,
         true,
         "stun://10.77.0.1:3478",
         ""},
        {"upper-case scheme", {"STUN:10.77.0.1"}, off, true, "stun://10.77.0.1:3478", ""},
        {"ipv6 literal", {"stun:[fd00::1]:3478"}, off, true, "stun://[fd00::1]:3478", ""},
        {"ipv6 default port", {"stun:[::1]"}, off, true, "stun://[::1]:3478", ""},
        {"stuns valid but unused",
         {"stuns:10.77.0.1", "stun:10.77.0.2"},
         off,
         true,
         "stun://10.77.0.2:3478",
         ""},
        {"malformed later entry fails", {"stun:10.77.0.1", "stun:"}, off, false, "", ""},
        {"no scheme", {"10.77.0.1:3478"}, off, false, "", ""},
        {"unknown scheme", {"http://10.77.0.1"}, off, false, "", ""},
        {"empty host", {"stun::3478"}, off, false, "", ""},
        {"port zero", {"stun:10.77.0.1:0"}, off, false, "", ""},
        {"port too large", {"stun:10.77.0.1:65536"}, off, false, "", ""},
        {"port not numeric", {"stun:10.77.0.1:34x8"}, off, false, "", ""},
        {"empty port", {"stun:10.77.0.1:"}, off, false, "", ""},
        {"bad host characters", {"stun:bad_host!:3478"}, off, false, "", ""},
        {"unclosed bracket", {"stun:[fd00::1:3478"}, off, false, "", ""},
        {"bracketed non-ipv6", {"stun:[10.77.0.1]:3478"}, off, false, "", ""},
        {"query on stun", {"stun:10.77.0.1?transport=udp"}, off, false, "", ""},
        {"credentials on stun", {"stun:u:p@10.77.0.1"}, off, false, "", ""},
        {"turn url in stun list", {"turn:10.77.0.1"}, off, false, "", ""},
        {"whitespace", {" stun:10.77.0.1"}, off, false, "", ""},

        {"turn disabled is ignored", {}, TurnSettings{false, "garbage", "", ""}, true, "", ""},
        {"turn enabled without url", {}, turn("", "u", "p"), true, "", ""},
        {"turn with settings credentials",
         {},
         turn("turn:10.77.0.1", "user", "pass"),
         true,
         "",
         "turn://user:pass@10.77.0.1:3478"},
        {"turn credentials escaped",
         {},
         turn("turn:10.77.0.1:3490", "a b", "p@ss:w/rd"),
         true,
         "",
         "turn://a%20b:p%40ss%3Aw%2Frd@10.77.0.1:3490"},
        {"turn credentials from url",
         {},
         turn("turn:u%40x:pw@10.77.0.1"),
         true,
         "",
         "turn://u%40x:pw@10.77.0.1:3478"},
        {"settings replace url credentials",
         {},
         turn("turn:u:pw@10.77.0.1", "", "other"),
         true,
         "",
         "turn://u:other@10.77.0.1:3478"},
        {"turn udp transport",
         {},
         turn("turn:10.77.0.1:3478?transport=udp", "u", "p"),
         true,
         "",
         "turn://u:p@10.77.0.1:3478?transport=udp"},
        {"turn tcp transport",
         {},
         turn("turn:10.77.0.1?transport=TCP", "u", "p"),
         true,
         "",
         "turn://u:p@10.77.0.1:3478?transport=tcp"},
        {"turns default port",
         {},
         turn("turns:relay.example.org", "u", "p"),
         true,
         "",
         "turns://u:p@relay.example.org:5349"},
        {"turn ipv6",
         {},
         turn("turn:[fd00::2]:3478", "u", "p"),
         true,
         "",
         "turn://u:p@[fd00::2]:3478"},
        {"stun given as turn is a relay",
         {},
         turn("stun:10.77.0.1", "u", "p"),
         true,
         "",
         "turn://u:p@10.77.0.1:3478"},
        {"stun and turn together",
         {"stun:10.77.0.1:3479"},
         turn("turn:10.77.0.1", "u", "p"),
         true,
         "stun://10.77.0.1:3479",
         "turn://u:p@10.77.0.1:3478"},
        {"turn without credentials", {}, turn("turn:10.77.0.1"), false, "", ""},
        {"turn without password", {}, turn("turn:10.77.0.1", "u"), false, "", ""},
        {"turn without user", {}, turn("turn:10.77.0.1", "", "p"), false, "", ""},
        {"turn malformed", {}, turn("turn:10.77.0.1:port", "u", "p"), false, "", ""},
        {"turn unknown transport",
         {},
         turn("turn:10.77.0.1?transport=sctp", "u", "p"),
         false,
         "",
         ""},
        {"turn other query", {}, turn("turn:10.77.0.1?foo=bar", "u", "p"), false, "", ""},
        {"turn bad escape", {}, turn("turn:u%zz:p@10.77.0.1"), false, "", ""},
        {"turn list of urls", {}, turn("turn:10.77.0.1,turn:10.77.0.2", "u", "p"), false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config;
        config.stun = c.stun;
        config.turn = c.turn;
        std::string failure;
        const std::optional<IceServerSettings> settings = iceServersFromConfig(config, &failure);
        ASSERT_EQ(settings.has_value(), c.valid);
        // A refusal says why, and never quotes the settings: a TURN URL may hold a password.
        EXPECT_EQ(failure.empty(), c.valid) << failure;
        if (!c.turn.urls.empty()) {
            EXPECT_EQ(failure.find(c.turn.urls), std::string::npos) << failure;
        }
        if (settings) {
            EXPECT_EQ(settings->stunServer, c.stunServer);
            EXPECT_EQ(settings->turnServer, c.turnServer);
        }
    }
}

TEST(IceServersTest, ListsEveryPlainStunHostInOrder) {
    AppConfig config;
    config.stun = {"stun:nosuchhost.invalid", "stuns:10.77.0.1", "", "stun:[fd00::1]:3479",
                   "stun:10.77.0.2:19302"};
    const std::optional<IceServerSettings> settings = iceServersFromConfig(config);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->stunServer, "stun://nosuchhost.invalid:3478");
    ASSERT_EQ(settings->stunHosts.size(), 3u);
    const std::vector<std::pair<std::string, uint16_t>> expected = {
        {"nosuchhost.invalid", 3478}, {"fd00::1", 3479}, {"10.77.0.2", 19302}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(settings->stunHosts[i].host, expected[i].first) << i;
        EXPECT_EQ(settings->stunHosts[i].port, expected[i].second) << i;
    }
}

TEST(IceServersTest, ParsesFields) {
    const std::optional<IceServerUrl> url = parseIceServerUrl("turns:me:se%20cret@[fd00::9]:443");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, IceScheme::Turns);
    EXPECT_EQ(url->host, "fd00::9");
    EXPECT_EQ(url->port, 443);
    EXPECT_EQ(url->user, "me");
    EXPECT_EQ(url->password, "se cret");
    EXPECT_EQ(url->transport, "");
    const std::optional<IceServerUrl> stuns = parseIceServerUrl("stuns:example.org");
    ASSERT_TRUE(stuns.has_value());
    EXPECT_EQ(stuns->port, 5349);
}

}  // namespace
}  // namespace duetline
