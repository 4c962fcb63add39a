/*
 * Checks which of a machine's addresses a host tells its joiners, and in what form. The first test
 * feeds fixed lists to the selection, so its result does not depend on the machine. The second
 * runs the real interface list through the same selection and checks only what should hold on any
 * machine with loopback up.
 */
#include "signaling/interface_addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace duetline {
namespace {

TEST(JoinAddressesTest, UsableAddressesIPv4FirstWithThePort) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::vector<std::string> told;
    };
    // IPv4 goes first, but each family keeps its given order: "fd00::2" leads the second list and
    // is told third, after both IPv4 addresses. Loopback is told only when nothing better is left,
    // and a link-local "fe80::1" does not count as better.
    const Case cases[] = {
        {"one LAN address", {"127.0.0.1", "::1", "192.168.1.20"}, {"192.168.1.20:8080"}},
        {"IPv6 after IPv4, in brackets",
         {"fd00::2", "127.0.0.1", "192.0.2.2", "2001:db8::5", "10.0.0.5"},
         {"192.0.2.2:8080", "10.0.0.5:8080", "[fd00::2]:8080", "[2001:db8::5]:8080"}},
        {"no link-local, multicast, unspecified or mapped",
         {"fe80::fc:ff:fe00:1", "169.254.3.4", "224.0.0.1", "ff02::1", "0.0.0.0",
          "::", "::ffff:10.1.2.3", "10.1.2.3"},
         {"10.1.2.3:8080"}},
        {"loopback when it is all there is",
         {"127.0.0.1", "::1", "fe80::1"},
         {"127.0.0.1:8080", "[::1]:8080"}},
        {"duplicates once", {"10.0.0.5", "10.0.0.5", "::1"}, {"10.0.0.5:8080"}},
        {"nothing at all", {}, {}},
        {"text that is no address is skipped", {"eth0", "", "10.9.8.7"}, {"10.9.8.7:8080"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(joinAddressesFor(c.addresses, 8080), c.told) << c.name;
    }
}

TEST(JoinAddressesTest, ThisMachineListsItsLoopbackAndNumericAddresses) {
    const std::vector<std::string> addresses = interfaceAddresses();
    ASSERT_FALSE(addresses.empty());
    bool loopback = false;
    for (const std::string& address : addresses) {
        // The larger IPv6 structure has room for the result of either family. inet_pton takes no
        // "%eth0" suffix, so an address listed with its interface name would fail here.
        in6_addr bytes{};
        const bool numeric = inet_pton(AF_INET, address.c_str(), &bytes) == 1 ||
                             inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
        EXPECT_TRUE(numeric) << address;
        loopback = loopback || address == "127.0.0.1";
    }
    EXPECT_TRUE(loopback);
    // Whatever this machine has, a joiner is told at least one address, none of them local
    // to a link.
    const std::vector<std::string> told = joinAddressesFor(addresses, 1);
    ASSERT_FALSE(told.empty());
    for (const std::string& text : told) {
        EXPECT_EQ(text.find("[fe80"), std::string::npos) << text;
        std::printf("[ figures  ] joiners can use %s\n", text.c_str());
    }
}

}  // namespace
}  // namespace duetline
