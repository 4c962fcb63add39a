#pragma once
// What changes in a local description before it goes to the peer.

#include <string>
#include <string_view>

namespace duetline {

// `sdp` without its IPv6 link-local (fe80::/10) candidates, which carry no zone and so cannot
// be dialled by anyone else, and with every a=fingerprint value set to `sha256Fingerprint`
// unless that is empty. Everything else, line endings included, is kept as it was.
std::string prepareLocalSdp(const std::string& sdp, const std::string& sha256Fingerprint);

// True for an a=candidate line (with or without "a=") whose address is IPv6 link-local.
bool isLinkLocalCandidate(std::string_view line);

}  // namespace duetline
