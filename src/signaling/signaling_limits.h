#pragma once
// Constants both signaling endpoints agree on, and the host's limits on connections that have
// not joined a call.

#include <chrono>
#include <cstddef>

namespace duetline {

inline constexpr char kSignalPath[] = "/signal";

// An SDP is a few kilobytes; anything far larger is refused instead of buffered.
inline constexpr size_t kMaxSignalMessageBytes = size_t{1} << 20;

// The close reason a host in a call gives a further joiner's "hello" (close code 1013, try
// again later). Peers that ignore close reasons simply see the connection closed.
inline constexpr char kHostBusyReason[] = "host is busy";

// The close reasons of a host that asks for a call code (close code 1008, policy): a "hello"
// that brings none, and a key confirmation that does not hold (a wrong code).
inline constexpr char kCodeRequiredReason[] = "host requires a call code";
inline constexpr char kWrongCodeReason[] = "wrong call code";

// A joiner's connection must complete its WebSocket upgrade this soon after it was accepted,
// and send "hello" this soon after the upgrade; a closing handshake the host started gets as
// long as the upgrade. A real joiner needs a few milliseconds for each.
inline constexpr std::chrono::milliseconds kUpgradeDeadline{3000};
inline constexpr std::chrono::milliseconds kHelloDeadline{5000};

// Connections not in the call that the host keeps at once; at the cap one is closed for the
// next: the one that got least far (upgrade, "hello"), the longest idle of those. Well under the
// common limit of 1024 open files, so the host's other descriptors (sound, display, the peer link)
// still fit.
inline constexpr size_t kMaxPendingConnections = 256;

}  // namespace duetline
