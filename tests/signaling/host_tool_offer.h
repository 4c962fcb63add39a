#pragma once
// The offer signaling_host_tool gives every "hello", for the tests that talk to it.

namespace duetline::test {

inline constexpr char kToolOffer[] = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

}  // namespace duetline::test
