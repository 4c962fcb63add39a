#pragma once
// What webrtcbin and the data channel report to a link, turned into its state and its user's
// callbacks. Every handler runs on webrtcbin's thread with its lock held.

#include <gst/webrtc/webrtc.h>

#include <vector>

#include "peer/link_state.h"

namespace duetline {

// The handlers on webrtcbin itself: gathering, connection state, the answerer's channel, and
// the certificate for each transport it makes. For close() to disconnect.
std::vector<gulong> connectWebrtcSignals(const StateRef& state);

// Takes the first channel only, with a reference of its own, and connects its handlers: send()
// may be using it, so it is never swapped or released before the link is destroyed. False for
// any later channel, and once the link is closing.
bool adoptChannel(const StateRef& state, GstWebRTCDataChannel* channel);

}  // namespace duetline
