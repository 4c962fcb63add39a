/*
 * Walks the description once, cutting it into lines that keep their endings, and puts each through
 * the candidate test before skipping, rewriting or copying it.
 */
#include "peer/local_sdp.h"

#include <arpa/inet.h>

#include <sstream>
#include <string_view>

namespace duetline {

bool isLinkLocalCandidate(const std::string& line) {
    std::string_view text(line);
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
    // Five reads leave the address in field: "1 1 UDP 99 fe80::1 9 typ host" stops at fe80::1.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    in6_addr address{};
    // IPv4 addresses and host names do not parse as IPv6, so those candidates are kept.
    if (inet_pton(AF_INET6, field.c_str(), &address) != 1) {
        return false;
    }
    // The prefix is ten bits long, so only the top two bits of the second byte count: febf
    // matches, fec0 does not.
    return address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80;
}

std::string prepareLocalSdp(const std::string& sdp, const std::string& sha256Fingerprint) {
    constexpr std::string_view kFingerprint = "a=fingerprint:sha-256 ";
    std::string result;
    result.reserve(sdp.size());
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        end = end == std::string::npos ? sdp.size() : end + 1;
        std::string line = sdp.substr(start, end - start);
        start = end;
        size_t bodyEnd = line.size();
        while (bodyEnd > 0 && (line[bodyEnd - 1] == '\n' || line[bodyEnd - 1] == '\r')) {
            --bodyEnd;
        }
        const std::string body = line.substr(0, bodyEnd);
        if (isLinkLocalCandidate(body)) {
            continue;
        }
        if (!sha256Fingerprint.empty() && body.compare(0, kFingerprint.size(), kFingerprint) == 0) {
            // Only the body is replaced; the line's own ending, if it has one, is put back.
            line = std::string(kFingerprint) + sha256Fingerprint + line.substr(bodyEnd);
        }
        result += line;
    }
    return result;
}

}  // namespace duetline
