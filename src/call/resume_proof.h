#pragma once
// What lets only the call's own joiner take the call back after its network was cut: a
// signature, with the key of the certificate it proved in the first link's DTLS handshake,
// over the host's standby offer and its answer to it. The token in the "hello" only says which
// call it asks for (it travels in clear); a recording of an earlier attempt is no use, since
// every standby offer is new.

#include <string>

namespace duetline {

// The "proof" member for a resume answer (base64); empty on failure.
std::string makeResumeProof(const std::string& offer, const std::string& answer);

// Whether `proof` is the signature of the certificate `joinerCertificatePem` (PEM) over this
// offer and answer.
bool checkResumeProof(const std::string& joinerCertificatePem, const std::string& offer,
                      const std::string& answer, const std::string& proof);

}  // namespace duetline
