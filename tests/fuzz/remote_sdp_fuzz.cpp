// Remote SDP text as it reaches applyOffer or applyAnswer from the signaling peer: the check
// in front of webrtcbin must never crash or leak, must pass only what it promises, and must
// keep webrtcbin's own complaints (GLib criticals) from ever being triggered by what it lets
// through. Criticals are made fatal here, so one counts as a finding.

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "peer/sdp_check.h"

namespace {

using duetline::fuzz::require;

bool hasApplicationSection(const GstSDPMessage* message) {
    for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
        const char* media = gst_sdp_media_get_media(gst_sdp_message_get_media(message, i));
        if (media != nullptr && std::string_view(media) == "application") {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    require(duetline::parseRemoteSdp("") == nullptr, "empty text is refused");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    GstSDPMessage* message = duetline::parseRemoteSdp(text);
    if (message == nullptr) {
        return 0;
    }
    require(!text.empty(), "empty text never passes");
    const char* version = gst_sdp_message_get_version(message);
    require(version != nullptr && std::string_view(version) == "0", "only version 0 passes");
    require(hasApplicationSection(message), "only text with an m=application section passes");

    // webrtcbin writes a description it holds back out as text (for the local side and for
    // diagnostics); that must work on anything the check passed.
    gchar* written = gst_sdp_message_as_text(message);
    require(written != nullptr, "a passed description can be written out");
    g_free(written);
    gst_sdp_message_free(message);
    return 0;
}
