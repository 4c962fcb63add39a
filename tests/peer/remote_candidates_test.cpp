// Which of a peer's host candidates this side can reach: a private address on none of its own
// networks belongs to the peer's home network behind its router, and checking it only delays
// the pair that works.

#include "peer/remote_candidates.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace duetline {
namespace {

LocalSubnet subnet(const char* address, int prefixLength) {
    LocalSubnet net;
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, address, &v4) == 1) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&v4);
        net.address.assign(raw, raw + 4);
    } else if (inet_pton(AF_INET6, address, &v6) == 1) {
        net.ipv6 = true;
        net.address.assign(v6.s6_addr, v6.s6_addr + 16);
    }
    net.prefixLength = prefixLength;
    return net;
}

std::string candidate(const std::string& address, const char* type) {
    return "a=candidate:1 1 UDP 2015363327 " + address + " 40000 typ " + type + "\r\n";
}

TEST(RemoteCandidatesTest, DropsOnlyPrivateHostAddressesOnNoneOfOurNetworks) {
    // This machine: 192.168.10.2/24 and fd00:10::2/64, behind a router.
    const std::vector<LocalSubnet> ours = {subnet("192.168.10.2", 24), subnet("fd00:10::2", 64),
                                           subnet("127.0.0.1", 8)};
    struct Case {
        std::string line;
        bool kept;
    };
    const Case cases[] = {
        {candidate("192.168.10.7", "host"), true},     // our own network
        {candidate("192.168.20.2", "host"), false},    // the peer's home network
        {candidate("10.1.2.3", "host"), false},        // another private range
        {candidate("172.16.0.9", "host"), false},      // 172.16/12 ...
        {candidate("172.32.0.9", "host"), true},       // ... and just outside it: public
        {candidate("100.64.1.1", "host"), false},      // carrier-grade NAT space
        {candidate("203.0.113.5", "host"), true},      // a public host address
        {candidate("fd00:10::9", "host"), true},       // our own IPv6 network
        {candidate("fd00:20::9", "host"), false},      // someone else's unique-local one
        {candidate("fe80::1", "host"), false},         // another link's
        {candidate("2001:db8::5", "host"), true},      // a global IPv6 address
        {candidate("192.168.20.2", "srflx"), true},    // not a host candidate
        {candidate("10.1.2.3", "relay"), true},        // nor this
        {candidate("4f1c2b.local", "host"), true},     // a name: left to the stack
        {"a=candidate:1 1 UDP 1 10.1.2.3\r\n", true},  // malformed: left to the stack
        {"a=ice-ufrag:10.1.2.3 typ host\r\n", true},   // not a candidate at all
    };
    for (const Case& c : cases) {
        const std::string sdp = "v=0\r\n" + c.line + "a=end-of-candidates\r\n";
        const std::string kept = withoutUnreachableHostCandidates(sdp, ours);
        EXPECT_EQ(kept == sdp, c.kept) << c.line;
        if (!c.kept) {
            EXPECT_EQ(kept, "v=0\r\na=end-of-candidates\r\n") << c.line;
        }
    }
}

TEST(RemoteCandidatesTest, TheMachinesOwnNetworksAreListed) {
    const std::vector<LocalSubnet> subnets = localSubnets();
    ASSERT_FALSE(subnets.empty());
    for (const LocalSubnet& net : subnets) {
        EXPECT_EQ(net.address.size(), net.ipv6 ? 16u : 4u);
        EXPECT_GE(net.prefixLength, 1);
        EXPECT_LE(net.prefixLength, net.ipv6 ? 128 : 32);
    }
}

}  // namespace
}  // namespace duetline
