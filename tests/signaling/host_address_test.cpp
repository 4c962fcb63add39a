/*
 * Checks the text form of a host address, from splitting it into host and port to trimming what a
 * user typed. One table of good and bad addresses drives both the parser test and the client test,
 * so whatever the parser rejects must also make connecting fail with the same fixed message. The
 * remaining tests tie the length limit to the longest accepted name and show that trimming is a
 * separate step from parsing.
 */
#include "signaling/host_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "signaling/signaling_client.h"

namespace duetline {
namespace {

// An empty `host` marks text that must be rejected; `port` is then 0 and not compared.
struct AddressCase {
    std::string text;
    std::optional<std::string> host;
    uint16_t port;
};

// Rows sit on both sides of each limit: port 65535 passes and 65536 fails, a name of 253
// characters passes and one of 254 fails. An IPv6 address needs its brackets, since in "::1:8080"
// the port cannot be told from the address. The row with a NUL gives its length, 10, because the
// string would otherwise end after "nul".
const AddressCase kAddressCases[] = {
    {"127.0.0.1:8080", "127.0.0.1", 8080},
    {"[::1]:9000", "::1", 9000},
    {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
    {"my-host.example:65535", "my-host.example", 65535},
    {"", std::nullopt, 0},
    {"127.0.0.1", std::nullopt, 0},
    {"127.0.0.1:", std::nullopt, 0},
    {":8080", std::nullopt, 0},
    {"127.0.0.1:0", std::nullopt, 0},
    {"127.0.0.1:65536", std::nullopt, 0},
    {"127.0.0.1:99999999999999999999", std::nullopt, 0},
    {"127.0.0.1:-1", std::nullopt, 0},
    {"127.0.0.1:80x", std::nullopt, 0},
    {"127.0.0.1: 80", std::nullopt, 0},
    {"127.0.0.1:8080/other", std::nullopt, 0},
    {"::1:8080", std::nullopt, 0},
    {"[::1]", std::nullopt, 0},
    {"[::1]8080", std::nullopt, 0},
    {"[::1:8080", std::nullopt, 0},
    {"[]:8080", std::nullopt, 0},
    {"[1.2.3.4]:8080", std::nullopt, 0},
    {"user@host:8080", std::nullopt, 0},
    {"two words:8080", std::nullopt, 0},
    {std::string("nul\0x:8080", 10), std::nullopt, 0},
    {std::string(253, 'a') + ":65535", std::string(253, 'a'), 65535},
    {std::string(254, 'a') + ":65535", std::nullopt, 0},
    {"[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%interface-name1]:65535",
     "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%interface-name1", 65535},
    {" 127.0.0.1:8080", std::nullopt, 0},
};

TEST(HostAddressTest, SplitsHostAndPortAndRejectsMalformedText) {
    for (const AddressCase& c : kAddressCases) {
        const std::optional<HostAddress> address = parseHostAddress(c.text);
        // Has to stop the test on a mismatch, because the host of the row is dereferenced below
        // and is empty for rejected text.
        ASSERT_EQ(address.has_value(), c.host.has_value()) << c.text;
        if (address) {
            EXPECT_EQ(address->host, *c.host) << c.text;
            EXPECT_EQ(address->port, c.port) << c.text;
        }
    }
}

TEST(HostAddressTest, ConnectToMalformedAddressFailsAtOnceAndSaysSo) {
    for (const AddressCase& c : kAddressCases) {
        if (!c.host) {
            std::string failure;
            EXPECT_EQ(SignalingClient::connect(c.text, 1000, {}, &failure), nullptr) << c.text;
            EXPECT_EQ(failure, kNotAnAddressText) << c.text;
        }
    }
}

TEST(HostAddressTest, TheLongestAddressFitsTheLimit) {
    // 253 characters of name plus the 6 of ":65535" make 259, which the constant must equal
    // exactly.
    const std::string longest = std::string(253, 'a') + ":65535";
    EXPECT_EQ(longest.size(), kMaxHostAddressChars);
}

TEST(HostAddressTest, TrimmingDropsOnlyTheSpaceAround) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // Tabs and line ends count as space, and text of nothing but space becomes empty. The space
    // inside "two words:1" stays, leaving it to the parser to reject.
    const Case cases[] = {
        {"127.0.0.1:8080", "127.0.0.1:8080"},
        {" 127.0.0.1:8080 ", "127.0.0.1:8080"},
        {"\t[::1]:9\r\n", "[::1]:9"},
        {"   ", ""},
        {"", ""},
        {"two words:1", "two words:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trimAddressText(c.text), c.trimmed) << c.text;
    }
}

}  // namespace
}  // namespace duetline
