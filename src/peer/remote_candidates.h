#pragma once
// What changes in a remote description before webrtcbin sees it: host candidates this side
// cannot reach. A peer behind a home router announces its private address; checking the pair
// to it costs the call about two seconds (three retransmissions, then regular nomination
// waits for it to fail) although only the pair through the router can work.

#include <cstdint>
#include <string>
#include <vector>

namespace duetline {

// One network this machine is on: its address and prefix length, IPv4 or IPv6.
struct LocalSubnet {
    bool ipv6 = false;
    std::vector<uint8_t> address;  // 4 or 16 bytes
    int prefixLength = 0;
};

// Every configured interface's subnet, loopback and link-local included.
std::vector<LocalSubnet> localSubnets();

// `sdp` without its host candidates whose address is private (10/8, 172.16/12, 192.168/16,
// 100.64/10, fc00::/7, fe80::/10) and in none of `subnets`: such an address belongs to another
// private network and cannot be dialled from here. Server-reflexive and relay candidates, and
// names (such as a browser's .local ones), are kept; so is everything else, line ends included.
// Two private networks behind one router then meet through its hairpin or a relay.
std::string withoutUnreachableHostCandidates(const std::string& sdp,
                                             const std::vector<LocalSubnet>& subnets);

}  // namespace duetline
