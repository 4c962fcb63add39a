/*
 * Checks the two text functions that decide which ICE candidates leave this machine, with no
 * network or link involved. One table feeds single lines to the link-local test, and whole
 * descriptions go through the rewrite, which drops such lines and sets the fingerprint. The output
 * is compared as a complete string, so a changed order or line end fails as well.
 */
#include "peer/local_sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace duetline {
namespace {

struct CandidateCase {
    const char* line;
    bool linkLocal;
};

TEST(LocalSdpTest, RecognisesLinkLocalCandidates) {
    // The range is decided by the top ten bits: febf still begins 1111111010 as fe80 does, while
    // fec0 begins 1111111011 and is outside. Only the candidate's own address counts, so fe80::1
    // after raddr is no match.
    const std::vector<CandidateCase> cases = {
        {"a=candidate:1 1 UDP 2015363327 fe80::9c4f:9bff:fe32:40f5 39064 typ host", true},
        {"candidate:1 1 UDP 2015363327 FE80::1 39064 typ host", true},
        {"a=candidate:2 1 UDP 2015363327 febf::1 39064 typ host", true},  // end of fe80::/10
        {"a=candidate:3 1 UDP 2015363327 fec0::1 39064 typ host", false},
        {"a=candidate:4 1 UDP 2015363327 fd00::1 39064 typ host", false},
        {"a=candidate:5 1 UDP 2015363327 2001:db8::1 39064 typ host", false},
        {"a=candidate:6 1 UDP 2015363327 10.77.0.1 39064 typ host", false},
        {"a=candidate:7 1 UDP 1677721855 203.0.113.5 40000 typ srflx raddr fe80::1 rport 9", false},
        {"a=candidate:8 1 UDP 16777215 10.77.0.1 50051 typ relay raddr 0.0.0.0 rport 0", false},
        {"a=fingerprint:sha-256 fe80::1", false},
        {"a=candidate:9 1 UDP", false},
    };
    for (const CandidateCase& c : cases) {
        EXPECT_EQ(isLinkLocalCandidate(c.line), c.linkLocal) << c.line;
    }
}

TEST(LocalSdpTest, DropsLinkLocalCandidatesAndSetsTheFingerprint) {
    const std::string sdp =
        "v=0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=fingerprint:sha-256 00:11\r\n"
        "a=candidate:1 1 UDP 2015363327 fe80::1 39064 typ host\r\n"
        "a=candidate:2 1 UDP 2015297791 10.77.0.1 41389 typ host\r\n"
        "a=candidate:3 1 UDP 2015363327 fe80::2 39065 typ host\r\n"
        "a=candidate:4 1 UDP 16777215 10.77.0.1 50051 typ relay raddr 0.0.0.0 rport 0\r\n"
        "a=end-of-candidates\r\n";
    const std::string kept =
        "v=0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=fingerprint:sha-256 AB:CD\r\n"
        "a=candidate:2 1 UDP 2015297791 10.77.0.1 41389 typ host\r\n"
        "a=candidate:4 1 UDP 16777215 10.77.0.1 50051 typ relay raddr 0.0.0.0 rport 0\r\n"
        "a=end-of-candidates\r\n";
    // Candidates 1 and 3 go, 2 and 4 keep their order, and 00:11 becomes AB:CD.
    EXPECT_EQ(prepareLocalSdp(sdp, "AB:CD"), kept);

    std::string keptFingerprint = kept;
    keptFingerprint.replace(keptFingerprint.find("AB:CD"), 5, "00:11");
    // An empty fingerprint leaves the one in the text, here 00:11, while candidates are still
    // dropped.
    EXPECT_EQ(prepareLocalSdp(sdp, ""), keptFingerprint);
    // Bare "\n" line ends, and a last line without one, stay as they were.
    EXPECT_EQ(prepareLocalSdp("v=0\na=candidate:1 1 UDP 1 fe80::1 9 typ host\na=x", ""),
              "v=0\na=x");
}

}  // namespace
}  // namespace duetline
