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

// Drops every message of the link's pipeline as it is posted, keeping the last error's text
// (`lastError`) and reporting the link closed when the SCTP association went down. The handler
// holds the state until unwatchBus(), which close() calls once the pipeline has stopped.
void watchBus(const StateRef& state);
void unwatchBus(PeerLink::State& state);

// Takes the first channel only, with a reference of its own, and connects its handlers: send()
// may be using it, so it is never swapped or released before the link is destroyed. False for
// any later channel, and once the link is closing.
bool adoptChannel(const StateRef& state, GstWebRTCDataChannel* channel);

}  // namespace duetline
