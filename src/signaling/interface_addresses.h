#pragma once
// Where a joiner can reach this host: the numeric addresses of its network interfaces, and the
// "address:port" texts worth telling a joiner.

#include <cstdint>
#include <string>
#include <vector>

namespace duetline {

// The numeric addresses ("192.168.1.20", "fd00::2", "fe80::1") of every interface that is up,
// in the order the system lists them; empty when they cannot be read. Local and fast: no
// name lookup, no traffic.
std::vector<std::string> interfaceAddresses();

// The "address:port" texts a joiner can type to reach `port` here: IPv4 first, then IPv6 in
// brackets, each kind in the given order, without duplicates. Loopback, link-local,
// multicast and unspecified addresses are left out, but loopback is given when it is all
// there is (then the call can only be joined from this machine).
std::vector<std::string> joinAddressesFor(const std::vector<std::string>& addresses, uint16_t port);

}  // namespace duetline
