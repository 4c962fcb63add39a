#pragma once
// The DTLS identity every link of this process presents: a self-signed ECDSA P-256
// certificate, as browsers make their own, instead of the RSA-2048 one webrtcbin would make
// while the first call waits.

#include <string>
#include <string_view>

namespace duetline {

struct DtlsCertificate {
    // The certificate followed by its private key, both PEM, as webrtcbin's DTLS elements
    // take them.
    std::string pem;
    // SHA-256 of the certificate, "AB:CD:...", for the a=fingerprint line. webrtcbin 1.22
    // hashes the key's text along with the certificate when given a PEM like the one above,
    // so its own line is wrong and is replaced by this one.
    std::string sha256Fingerprint;
};

// Made on the first call (about 1 ms), the same afterwards. Both fields are empty if OpenSSL
// failed, in which case webrtcbin's own certificate and fingerprint are used.
const DtlsCertificate& processDtlsCertificate();

// SHA-1 and the SHA-2 family, named as in a=fingerprint ("sha-256"), in either case.
bool knownFingerprintAlgorithm(std::string_view algorithm);
// "AB:CD:..." digest of the first certificate in `pem`; empty when there is none or the
// algorithm is unknown.
std::string certificateFingerprint(const std::string& pem, std::string_view algorithm = "sha-256");

// Lets a peer prove, on a later link, that it is the one a DTLS handshake already showed:
// an ECDSA (SHA-256) signature of `message` with this process's key, empty on failure, and
// its check against the public key of the certificate in `pem`.
std::string signWithProcessKey(std::string_view message);
bool verifyCertificateSignature(const std::string& pem, std::string_view message,
                                std::string_view signature);

}  // namespace duetline
