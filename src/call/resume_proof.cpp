#include "call/resume_proof.h"

#include <sodium.h>

#include <cstdint>
#include <vector>

#include "peer/dtls_certificate.h"

namespace duetline {

namespace {

// A signed text names what it is for, and each part carries its length, so no other text
// this key signs, nor another split of the same bytes, reads as a resume.
std::string signedText(const std::string& offer, const std::string& answer) {
    std::string text = "duetline resume proof v1";
    for (const std::string* part : {&offer, &answer}) {
        uint64_t length = part->size();
        for (int i = 0; i < 8; ++i) {
            text.push_back(static_cast<char>(length & 0xFF));
            length >>= 8;
        }
        text += *part;
    }
    return text;
}

constexpr int kBase64 = sodium_base64_VARIANT_ORIGINAL;
// A DER ECDSA P-256 signature is at most 72 bytes; anything much longer is not one.
constexpr size_t kMaxProofChars = 256;

}  // namespace

std::string makeResumeProof(const std::string& offer, const std::string& answer) {
    if (sodium_init() < 0) {
        return {};
    }
    const std::string signature = signWithProcessKey(signedText(offer, answer));
    if (signature.empty()) {
        return {};
    }
    std::string text(sodium_base64_encoded_len(signature.size(), kBase64), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                      kBase64);
    text.resize(text.find('\0'));
    return text;
}

bool checkResumeProof(const std::string& joinerCertificatePem, const std::string& offer,
                      const std::string& answer, const std::string& proof) {
    if (joinerCertificatePem.empty() || proof.empty() || proof.size() > kMaxProofChars ||
        sodium_init() < 0) {
        return false;
    }
    std::vector<unsigned char> signature(proof.size());
    size_t length = 0;
    if (sodium_base642bin(signature.data(), signature.size(), proof.data(), proof.size(), nullptr,
                          &length, nullptr, kBase64) != 0) {
        return false;
    }
    return verifyCertificateSignature(
        joinerCertificatePem, signedText(offer, answer),
        std::string_view(reinterpret_cast<const char*>(signature.data()), length));
}

}  // namespace duetline
