#include "peer/dtls_certificate.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace duetline {
namespace {

// Valid from a day ago, for peers whose clock runs behind; a process lives far shorter than
// the 30 days a browser gives its own certificates.
constexpr long kBackdateSeconds = 24L * 60 * 60;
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

std::string hexFingerprint(X509* x509) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(x509, EVP_sha256(), digest, &length) != 1) {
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

}  // namespace

const DtlsCertificate& processDtlsCertificate() {
    static std::once_flag once;
    static DtlsCertificate certificate;
    std::call_once(once, [] { certificate = makeCertificate(); });
    return certificate;
}

}  // namespace duetline
