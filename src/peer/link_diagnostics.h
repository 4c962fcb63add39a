#pragma once
// What the link can tell about its transport for the call's quality line: how long the peer has
// been silent, and the address of the peer's selected candidate.

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace duetline {

// Time since the transport last delivered a packet from the peer (data, or the
// acknowledgements of what this side sends), counted by a probe on every ICE source inside
// webrtcbin, put there at the first ask. The probe holds a plain pointer to this: it must
// outlive every streaming thread of the webrtcbin it watches.
class ReceiveClock {
public:
    // Milliseconds since the last packet, counted from the first call; empty while `webrtc`
    // has no ICE source to watch.
    std::optional<uint32_t> millisecondsSinceReceived(GstElement* webrtc);

private:
    // Steady clock, nanoseconds; stored by the probe on a streaming thread.
    std::atomic<int64_t> lastReceivedNs_{0};
    std::mutex probeMutex_;  // serialises the first asks, which install the probe
    bool probeInstalled_ = false;
};

// "ip:port" ("[ip]:port" for IPv6) of the selected remote candidate, empty while there is none.
std::string selectedRemoteAddress(GstElement* webrtc);

}  // namespace duetline
