/*
 * Makes the process's one DTLS key and self-signed certificate, and does the fingerprint, signing
 * and checking work around such certificates. The identity is built on first use and kept as PEM
 * text; signing reads the private key back from that text each time, while fingerprints and
 * signature checks parse whatever PEM the caller passes. OpenSSL objects are held by owning
 * pointers, so every early return releases them. Failures come back as empty strings, empty
 * records or false, not as exceptions from OpenSSL.
 */
#include "peer/dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>

namespace duetline {
namespace {

// Valid from a day ago, for peers whose clock runs behind; a process lives far shorter than
// the 30 days a browser gives its own certificates.
constexpr long kBackdateSeconds = 24L * 60 * 60;
// Counted from now, not from the backdated start, so the certificate's validity spans 31 days in
// all.
constexpr long kLifetimeSeconds = 30L * 24 * 60 * 60;

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeX509 {
    void operator()(X509* x509) const { X509_free(x509); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

struct FreeDigestContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Lowercases a copy, so "SHA-256" and "sha-256" find the same digest; null means the name is
// unknown. The digests belong to OpenSSL and are not freed by the caller.
const EVP_MD* digestNamed(std::string_view algorithm) {
    std::string name(algorithm);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (name == "sha-1") {
        return EVP_sha1();
    }
    if (name == "sha-224") {
        return EVP_sha224();
    }
    if (name == "sha-256") {
        return EVP_sha256();
    }
    if (name == "sha-384") {
        return EVP_sha384();
    }
    if (name == "sha-512") {
        return EVP_sha512();
    }
    return nullptr;
}

// The BIO reads the caller's bytes in place without copying them, so `text` must outlive it. The
// length must also fit an int.
std::unique_ptr<BIO, FreeBio> readOnlyBio(std::string_view text) {
    return std::unique_ptr<BIO, FreeBio>(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Two hex digits a byte with colons between: a 32-byte SHA-256 digest gives 64 digits and 31
// colons, 95 characters. Empty when hashing fails.
std::string hexFingerprint(X509* x509, const EVP_MD* algorithm = EVP_sha256()) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(x509, algorithm, digest, &length) != 1) {
        return {};
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text.push_back(':');
        }
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

// Gives both fields or neither: each failure returns an empty record, so a caller need test only
// one of them.
DtlsCertificate makeCertificate() {
    std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, FreeX509> x509(X509_new());
    if (!key || !x509) {
        return {};
    }
    uint32_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        return {};
    }
    X509_NAME* name = X509_get_subject_name(x509.get());
    // The order matters: the subject must be filled in before it is copied as the issuer, which
    // makes the certificate self-issued, and signing comes last because the signature covers every
    // field set before it. Version 2 is how X.509 encodes v3. Dropping one bit of the serial keeps
    // it from going negative where long has 32 bits: 0xFFFFFFFF becomes 2147483647.
    const bool built =
        X509_set_version(x509.get(), 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), static_cast<long>(serial >> 1)) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(x509.get()), -kBackdateSeconds) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x509.get()), kLifetimeSeconds) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("duetline"), -1, -1,
                                   0) == 1 &&
        X509_set_issuer_name(x509.get(), name) == 1 &&
        X509_set_pubkey(x509.get(), key.get()) == 1 &&
        X509_sign(x509.get(), key.get(), EVP_sha256()) > 0;
    std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
    // Certificate first: the DTLS element reads the certificate, then the key, from one text.
    if (!built || !bio || PEM_write_bio_X509(bio.get(), x509.get()) != 1 ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        return {};
    }
    // This will point into the BIO's own buffer, so the text has to be copied out before the BIO
    // is released on return.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    DtlsCertificate certificate;
    certificate.sha256Fingerprint = hexFingerprint(x509.get());
    if (size <= 0 || data == nullptr || certificate.sha256Fingerprint.empty()) {
        return {};
    }
    certificate.pem.assign(data, static_cast<size_t>(size));
    return certificate;
}

// Null for empty, oversized or unparsable text. The 64 KiB limit also keeps the length well inside
// the int that readOnlyBio() casts to.
std::unique_ptr<X509, FreeX509> readCertificate(const std::string& pem) {
    if (pem.empty() || pem.size() > 64 * 1024) {
        return nullptr;
    }
    std::unique_ptr<BIO, FreeBio> bio = readOnlyBio(pem);
    if (!bio) {
        return nullptr;
    }
    return std::unique_ptr<X509, FreeX509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

bool knownFingerprintAlgorithm(std::string_view algorithm) {
    return digestNamed(algorithm) != nullptr;
}

std::string certificateFingerprint(const std::string& pem, std::string_view algorithm) {
    const EVP_MD* digest = digestNamed(algorithm);
    std::unique_ptr<X509, FreeX509> x509 = readCertificate(pem);
    if (digest == nullptr || !x509) {
        return {};
    }
    return hexFingerprint(x509.get(), digest);
}

std::string signWithProcessKey(std::string_view message) {
    const std::string& pem = processDtlsCertificate().pem;
    std::unique_ptr<BIO, FreeBio> bio = readOnlyBio(pem);
    if (pem.empty() || !bio) {
        return {};
    }
    // The certificate stands first in this text; the PEM reader passes over blocks of other kinds
    // until it meets the private key.
    std::unique_ptr<EVP_PKEY, FreeKey> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_MD_CTX, FreeDigestContext> context(EVP_MD_CTX_new());
    // The first EVP_DigestSign call, given no buffer, only reports the largest size the signature
    // may take; the second one signs.
    size_t length = 0;
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return {};
    }
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return {};
    }
    // A DER-encoded ECDSA signature varies in length, so the second call may write less than was
    // reserved: with room for 72 bytes and 70 written, two trailing zero bytes would otherwise be
    // sent as part of it.
    signature.resize(length);
    return signature;
}

bool verifyCertificateSignature(const std::string& pem, std::string_view message,
                                std::string_view signature) {
    std::unique_ptr<X509, FreeX509> x509 = readCertificate(pem);
    if (!x509 || signature.empty()) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, FreeKey> key(X509_get_pubkey(x509.get()));
    std::unique_ptr<EVP_MD_CTX, FreeDigestContext> context(EVP_MD_CTX_new());
    // Success is exactly 1: OpenSSL may return a negative value on error, which a plain truth test
    // would take for a match.
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Threads arriving during the first call wait for it to finish, and the record does not change
// afterwards, so the reference can be read without a lock. A failed attempt is kept too: it is not
// tried again.
const DtlsCertificate& processDtlsCertificate() {
    static std::once_flag once;
    static DtlsCertificate certificate;
    std::call_once(once, [] { certificate = makeCertificate(); });
    return certificate;
}

}  // namespace duetline
