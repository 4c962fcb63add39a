/*
 * Parses remote text into a fresh message and passes ownership to the caller only after the parse,
 * the version and the media sections have been checked.
 */
#include "peer/sdp_check.h"

#include <string_view>

namespace duetline {

GstSDPMessage* parseRemoteSdp(const std::string& sdp) {
    if (sdp.empty()) {
        return nullptr;
    }
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new(&message) != GST_SDP_OK) {
        return nullptr;
    }
    bool valid =
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), message) == GST_SDP_OK;
    bool hasApplication = false;
    if (valid) {
        const char* version = gst_sdp_message_get_version(message);
        valid = version != nullptr && std::string_view(version) == "0";
        // A failed version check skips this scan; one application section is enough, whatever
        // other media come with it.
        for (guint i = 0; valid && i < gst_sdp_message_medias_len(message); ++i) {
            const char* media = gst_sdp_media_get_media(gst_sdp_message_get_media(message, i));
            if (media != nullptr && std::string_view(media) == "application") {
                hasApplication = true;
            }
        }
    }
    // Every rejection after the allocation ends here, so the message is freed exactly once.
    if (!valid || !hasApplication) {
        gst_sdp_message_free(message);
        return nullptr;
    }
    return message;
}

}  // namespace duetline
