/*
 * Collects the fingerprints a remote description announces and later holds a certificate against
 * them. Collection walks the session attributes and then each media section, splitting every value
 * into algorithm and hash text. The check hashes the certificate once per entry with that entry's
 * algorithm and compares the texts, so the list has to be taken from the description first.
 */
#include "peer/peer_identity.h"

#include <cctype>
#include <string_view>

#include "peer/dtls_certificate.h"

namespace duetline {

namespace {

// Compares the texts as they stand apart from letter case, so "ab:cd" equals "AB:CD" but not
// "ABCD".
bool sameHex(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is undefined for negative values, which a plain char from the peer's text could
        // hold.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// "sha-256 AB:CD" -> its two fields; nothing for a line without both.
void addFingerprint(const char* text, std::vector<AnnouncedFingerprint>& into) {
    if (text == nullptr) {
        return;
    }
    std::string_view line(text);
    while (!line.empty() && line.front() == ' ') {
        line.remove_prefix(1);
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return;
    }
    std::string_view value = line.substr(space + 1);
    while (!value.empty() && (value.front() == ' ')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) {
        value.remove_suffix(1);
    }
    if (!value.empty()) {
        // Copies both fields, since the views point into the SDP message, which need not outlive
        // the list. " sha-256  ab:cd" followed by a carriage return is stored as "sha-256" and
        // "ab:cd".
        into.push_back({std::string(line.substr(0, space)), std::string(value)});
    }
}

}  // namespace

std::vector<AnnouncedFingerprint> announcedFingerprints(const GstSDPMessage* sdp) {
    std::vector<AnnouncedFingerprint> found;
    if (sdp == nullptr) {
        return found;
    }
    for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
        const GstSDPAttribute* attribute = gst_sdp_message_get_attribute(sdp, i);
        if (attribute != nullptr && g_strcmp0(attribute->key, "fingerprint") == 0) {
            addFingerprint(attribute->value, found);
        }
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        // A null section ends this loop at once and the next section is still read.
        for (guint i = 0; media != nullptr && i < gst_sdp_media_attributes_len(media); ++i) {
            const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
            if (attribute != nullptr && g_strcmp0(attribute->key, "fingerprint") == 0) {
                addFingerprint(attribute->value, found);
            }
        }
    }
    return found;
}

bool certificateMatches(const std::string& certificatePem,
                        const std::vector<AnnouncedFingerprint>& announced) {
    bool checked = false;
    for (const AnnouncedFingerprint& fingerprint : announced) {
        if (!knownFingerprintAlgorithm(fingerprint.algorithm)) {
            continue;
        }
        const std::string actual = certificateFingerprint(certificatePem, fingerprint.algorithm);
        // One mismatch refuses the certificate even if an earlier entry matched; a hash that could
        // not be computed counts as a mismatch.
        if (actual.empty() || !sameHex(actual, fingerprint.value)) {
            return false;
        }
        checked = true;
    }
    // Still false when the list was empty or held only skipped algorithms, so a description
    // without a usable fingerprint proves nothing.
    return checked;
}

}  // namespace duetline
