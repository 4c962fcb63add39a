#pragma once
// Who the peer of a link is: the a=fingerprint lines its description announced, held against
// the certificate its DTLS handshake presented. webrtcbin takes any certificate, so without
// this check anyone who read the ICE credentials off the signaling could stand in for the peer.

#include <gst/sdp/sdp.h>

#include <string>
#include <vector>

namespace duetline {

struct AnnouncedFingerprint {
    std::string algorithm;  // as written, such as "sha-256"
    std::string value;      // "AB:CD:...", either case
};

// Every a=fingerprint of the description, session-level and in its media sections.
std::vector<AnnouncedFingerprint> announcedFingerprints(const GstSDPMessage* sdp);

// True when the certificate (PEM) hashes to every announced fingerprint whose algorithm is
// one of SHA-1 and SHA-2, and at least one is. Unknown algorithms are skipped, as a peer may
// announce more than one.
bool certificateMatches(const std::string& certificatePem,
                        const std::vector<AnnouncedFingerprint>& announced);

}  // namespace duetline
