#pragma once
// Checks that a TCP port is free on every local interface before the signaling server takes it.

#include <cstdint>

namespace duetline {

// Binds the wildcard address (IPv6 covering IPv4, then IPv4) without address reuse and
// closes again. False when either bind fails; a family this machine lacks counts as free.
bool probePort(uint16_t port);

}  // namespace duetline
