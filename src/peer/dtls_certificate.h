#pragma once
// The DTLS identity every link of this process presents: a self-signed ECDSA P-256
// certificate, as browsers make their own, instead of the RSA-2048 one webrtcbin would make
// while the first call waits.

#include <string>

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

}  // namespace duetline
