// The proof that lets only the call's own joiner resume: made with this process's DTLS key,
// it holds for that offer and answer alone, and only against the certificate of that key.

#include "call/resume_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "peer/dtls_certificate.h"

namespace duetline {
namespace {

// Someone else's certificate: what a stranger who sniffed the call would present.
const std::string kStrangerCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBfTCCASOgAwIBAgIUPlykkpRBv/B1h5CelfgKN8zwTB4wCgYIKoZIzj0EAwIw
EzERMA8GA1UEAwwIc3RyYW5nZXIwIBcNMjcwMTAyMDUwNzA2WhgPMjEyNjEyMDkw
NTA3MDZaMBMxETAPBgNVBAMMCHN0cmFuZ2VyMFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAEkaCm7Q6XReHHGu8RkpCY3m+F1vS4roqV0qLjIwMn8BVnu1P5VG51ejKE
9KD4bEI4oeqGpB/uvWJVPR3ImGCrAaNTMFEwHQYDVR0OBBYEFAAozEHGtZYPfFYx
HqBGUaxzf63XMB8GA1UdIwQYMBaAFAAozEHGtZYPfFYxHqBGUaxzf63XMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSAAwRQIhAIseAFOcNJTEd+Yp9WhV/rYd
Dfofz2aGicifqvYhK7VHAiAsakefqway7a/b0jRZS/cEtzXgYFplqvBQ9mA6rVXc
eA==
-----END CERTIFICATE-----
)";

// One proof is made and accepted first, then the table alters the certificate, the texts or the
// proof, so a refusal can be put down to that change.
TEST(ResumeProofTest, HoldsForItsOfferAndAnswerAndTheJoinersCertificateOnly) {
    const std::string joiner = processDtlsCertificate().pem;
    ASSERT_FALSE(joiner.empty());
    // Both texts must start with the same "v": the split case below moves that letter from the
    // answer to the end of the offer.
    const std::string offer = "v=0\r\na=ice-ufrag:standby1\r\n";
    const std::string answer = "v=0\r\na=ice-ufrag:joiner\r\n";
    const std::string proof = makeResumeProof(offer, answer);
    ASSERT_FALSE(proof.empty());
    // Without this accepted case, a check that refused everything would pass the whole table.
    EXPECT_TRUE(checkResumeProof(joiner, offer, answer, proof));

    // Rows are filled by position, and the four strings would swap without a compile error, so
    // keep them in the order checkResumeProof takes them.
    struct Case {
        const char* name;
        std::string certificate;
        std::string offer;
        std::string answer;
        std::string proof;
    };
    std::string flipped = proof;
    // An 'A' in the middle becomes 'B' and anything else becomes 'A', so the copy always differs
    // while staying within the base64 alphabet. The proof must not be empty here, which the
    // assertion above ensures.
    flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
    // In the split case offer + answer joins to the same bytes as before, so a proof over the bare
    // concatenation would wrongly hold.
    const Case refused[] = {
        {"replayed for the next standby's offer", joiner, "v=0\r\na=ice-ufrag:standby2\r\n", answer,
         proof},
        {"with another answer (the stranger's candidates)", joiner, offer,
         "v=0\r\na=ice-ufrag:stranger\r\n", proof},
        {"the same bytes split otherwise", joiner, offer + "v", answer.substr(1), proof},
        {"checked against a stranger's certificate", kStrangerCertificate, offer, answer, proof},
        {"one character changed", joiner, offer, answer, flipped},
        {"no proof", joiner, offer, answer, ""},
        {"not base64", joiner, offer, answer, "@@@@"},
        {"far too long", joiner, offer, answer, std::string(4096, 'A')},
        {"no certificate", "", offer, answer, proof},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
         offer, answer, proof},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(checkResumeProof(c.certificate, c.offer, c.answer, c.proof)) << c.name;
    }
}

}  // namespace
}  // namespace duetline
