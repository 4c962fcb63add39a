/*
 * Rewrites a local description line by line, dropping candidates whose address passes the
 * link-local test, replacing SHA-256 fingerprint values and copying the rest through.
 */
#include "peer/local_sdp.h"

#include <arpa/inet.h>

#include <sstream>
#include <string_view>

#include "peer/sdp_lines.h"

namespace duetline {

bool isLinkLocalCandidate(std::string_view line) {
    std::string_view text = line;
    if (text.substr(0, 2) == "a=") {
        text.remove_prefix(2);
    }
    constexpr std::string_view kPrefix = "candidate:";
    if (text.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    // foundation component transport priority address port "typ" type ...
    std::istringstream fields{std::string(text.substr(kPrefix.size()))};
    std::string field;
    // Leaves the fifth field, the address, in `field`; an IPv4 address or a host name fails the
    // parse below, so such a line is kept.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, field.c_str(), &address) != 1) {
        return false;
    }
    // Compares the top ten bits: fe80::1 has 0x80 in its second byte and matches, fec0::1 has 0xC0
    // and does not.
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

std::string prepareLocalSdp(const std::string& sdp, const std::string& sha256Fingerprint) {
    constexpr std::string_view kFingerprint = "a=fingerprint:sha-256 ";
    std::string result;
    result.reserve(sdp.size());
    forEachSdpLine(sdp, [&](std::string_view line, std::string_view body) {
        if (isLinkLocalCandidate(body)) {
            return;
        }
        if (!sha256Fingerprint.empty() && body.substr(0, kFingerprint.size()) == kFingerprint) {
            // What `line` holds beyond `body` is its line ending, carried over here.
            result.append(kFingerprint).append(sha256Fingerprint).append(line.substr(body.size()));
            return;
        }
        result.append(line);
    });
    return result;
}

}  // namespace duetline
