#include "peer/link_events.h"

#include "peer/dtls_certificate.h"

namespace duetline {

namespace {

PeerLink::State& stateOf(gpointer data) {
    return *sharedFrom<PeerLink::State>(data);
}

// The one gate in front of the user's callbacks. They run behind callbackMutex so that close()
// can wait for a running one and stop the rest; `once`, when given, makes the event a
// once-only one. No exception leaves for webrtcbin.
template <typename Callback, typename... Args>
void report(PeerLink::State& state, bool* once, Callback PeerLinkCallbacks::*which, Args... args) {
    std::lock_guard<std::mutex> lock(state.callbackMutex);
    if (state.closed || (once != nullptr && *once)) {
        return;
    }
    if (once != nullptr) {
        *once = true;
    }
    try {
        if (const Callback& callback = state.callbacks.*which) {
            callback(args...);
        }
    } catch (...) {
    }
}

void reportOpen(PeerLink::State& state) {
    report(state, &state.openReported, &PeerLinkCallbacks::onOpen);
}

void reportClosed(PeerLink::State& state) {
    report(state, &state.closeReported, &PeerLinkCallbacks::onClosed);
}

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
    reportOpen(stateOf(data));
}

void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
    reportClosed(stateOf(data));
}

void onChannelError(GstWebRTCDataChannel*, GError*, gpointer data) {
    reportClosed(stateOf(data));
}

void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    static const uint8_t kEmpty = 0;
    gsize size = 0;
    const void* raw = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
    report(stateOf(data), nullptr, &PeerLinkCallbacks::onMessage,
           raw != nullptr ? static_cast<const uint8_t*>(raw) : &kEmpty,
           raw != nullptr ? static_cast<size_t>(size) : size_t{0});
}

// Text messages have no meaning on the audio channel; connected only so the choice is explicit.
void onChannelString(GstWebRTCDataChannel*, gchar*, gpointer) {}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState value = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &value, nullptr);
    if (value != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        return;
    }
    PeerLink::State& state = stateOf(data);
    std::lock_guard<std::mutex> lock(state.gatheringMutex);
    state.gatheringComplete = true;
    state.gatheringCv.notify_all();
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState value = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &value, nullptr);
    if (value == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED ||
        value == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
        value == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
        reportClosed(stateOf(data));
    }
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    const StateRef& state = sharedFrom<PeerLink::State>(data);
    if (!adoptChannel(state, channel)) {
        return;
    }
    // The answering side is handed the channel already open; on-open may or may not follow.
    if (readyState(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        reportOpen(*state);
    }
}

// Gives the transport webrtcbin has just made this process's certificate, before its
// fingerprint goes in a description and before any handshake: runs inside gst_bin_add, on
// the thread making the transport, while everything in it is still stopped.
void onElementAdded(GstBin*, GstElement* element, gpointer) {
    const std::string& pem = processDtlsCertificate().pem;
    if (pem.empty() || !GST_IS_BIN(element)) {
        return;
    }
    forEachElementMadeBy(GST_BIN(element), "dtlssrtpdec", [&](GstElement* child) {
        g_object_set(child, "pem", pem.c_str(), nullptr);
    });
}

}  // namespace

std::vector<gulong> connectWebrtcSignals(const StateRef& state) {
    return {
        connectShared(state->webrtc, "notify::ice-gathering-state", &onGatheringState, state),
        connectShared(state->webrtc, "notify::connection-state", &onConnectionState, state),
        connectShared(state->webrtc, "on-data-channel", &onDataChannel, state),
        connectShared(state->webrtc, "element-added", &onElementAdded, state),
    };
}

bool adoptChannel(const StateRef& state, GstWebRTCDataChannel* channel) {
    std::lock_guard<std::mutex> lock(state->adoptMutex);
    if (state->channel.load() != nullptr || state->closing.load()) {
        return false;
    }
    g_object_ref(channel);
    state->channelHandlers = {
        connectShared(channel, "on-open", &onChannelOpen, state),
        connectShared(channel, "on-close", &onChannelClose, state),
        connectShared(channel, "on-error", &onChannelError, state),
        connectShared(channel, "on-message-data", &onChannelData, state),
        connectShared(channel, "on-message-string", &onChannelString, state),
    };
    state->channel.store(channel, std::memory_order_release);
    return true;
}

}  // namespace duetline
