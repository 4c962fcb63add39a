#pragma once
// The check remote SDP text passes before webrtcbin sees it: webrtcbin applies garbage without
// complaint and raises a critical on an empty buffer.

#include <gst/sdp/sdp.h>

#include <string>

namespace duetline {

// The parsed description, owned by the caller (gst_sdp_message_free), or nullptr for text that
// is empty, does not parse, is not version 0 or has no m=application section.
GstSDPMessage* parseRemoteSdp(const std::string& sdp);

}  // namespace duetline
