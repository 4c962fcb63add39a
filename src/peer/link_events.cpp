#include "peer/link_events.h"

#include <string>
#include <string_view>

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

void reportClosed(PeerLink::State& state) {
    report(state, &state.closeReported, &PeerLinkCallbacks::onClosed);
}

// Decides once whether the certificate the DTLS handshake presented is the one the peer's
// description announced. Asked only once the handshake is done (the channel is open, or
// carries a message), so a missing certificate then is a refusal too.
bool peerProven(PeerLink::State& state) {
    using State = PeerLink::State;
    const int seen = state.peerCheck.load(std::memory_order_acquire);
    if (seen != State::kUnchecked) {
        return seen == State::kProven;
    }
    std::vector<GstElement*> decoders;
    std::vector<AnnouncedFingerprint> announced;
    {
        // The decoders stay referenced by the state, so the pointers outlive the lock.
        std::lock_guard<std::mutex> lock(state.identityMutex);
        announced = state.announced;
        for (const GstObjectRef<GstElement>& decoder : state.dtlsDecoders) {
            decoders.push_back(decoder.get());
        }
    }
    std::string pem;
    for (GstElement* decoder : decoders) {
        gchar* raw = nullptr;
        g_object_get(decoder, "peer-pem", &raw, nullptr);
        if (raw != nullptr) {
            pem = raw;
            g_free(raw);
        }
        if (!pem.empty()) {
            break;
        }
    }
    const bool proven = !pem.empty() && certificateMatches(pem, announced);
    if (proven) {
        std::lock_guard<std::mutex> lock(state.identityMutex);
        state.provenCertificate = pem;
    }
    int unchecked = State::kUnchecked;
    state.peerCheck.compare_exchange_strong(unchecked, proven ? State::kProven : State::kRefused,
                                            std::memory_order_acq_rel);
    return state.peerCheck.load(std::memory_order_acquire) == State::kProven;
}

// The peer is not who its description said: told once, then the link counts as closed.
void reportRejected(PeerLink::State& state) {
    report(state, &state.rejectReported, &PeerLinkCallbacks::onPeerRejected);
    reportClosed(state);
}

void reportOpen(PeerLink::State& state) {
    if (!peerProven(state)) {
        reportRejected(state);
        return;
    }
    report(state, &state.openReported, &PeerLinkCallbacks::onOpen);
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
    if (!peerProven(stateOf(data))) {
        reportRejected(stateOf(data));
        return;
    }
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

// The peer ended the DTLS session (a close alert, or a fatal one) after it had been up: the
// peer has ended the call, whatever else it did or did not send before. An outage sends no
// such alert and is left to the silence checks. The decoder starts out "closed" before its
// handshake, so only a close after "connected" counts.
void onDtlsConnectionState(GObject* decoder, GParamSpec*, gpointer data) {
    // GstDtlsConnectionState, which the plugin does not install as a public header.
    constexpr int kClosed = 1;
    constexpr int kFailed = 2;
    constexpr int kConnected = 4;
    int value = 0;
    g_object_get(decoder, "connection-state", &value, nullptr);
    PeerLink::State& state = stateOf(data);
    if (value == kConnected) {
        state.dtlsConnected.store(true);
    } else if (value == kFailed || (value == kClosed && state.dtlsConnected.load())) {
        reportClosed(state);
    }
}

// Gives the transport webrtcbin has just made this process's certificate, before its
// fingerprint goes in a description and before any handshake, and keeps its decoder, which
// later holds the certificate the peer presents: runs inside gst_bin_add, on the thread
// making the transport, while everything in it is still stopped.
void onElementAdded(GstBin*, GstElement* element, gpointer data) {
    if (!GST_IS_BIN(element)) {
        return;
    }
    const std::string& pem = processDtlsCertificate().pem;
    const StateRef& state = sharedFrom<PeerLink::State>(data);
    forEachElementMadeBy(GST_BIN(element), "dtlssrtpdec", [&](GstElement* child) {
        if (!pem.empty()) {
            g_object_set(child, "pem", pem.c_str(), nullptr);
        }
        std::lock_guard<std::mutex> lock(state->identityMutex);
        state->dtlsDecoders.emplace_back(GST_ELEMENT(gst_object_ref(child)));
        state->dtlsHandlers.push_back(
            connectShared(child, "notify::connection-state", &onDtlsConnectionState, state));
    });
}

// Every message of the link's pipeline, on the thread that posts it: nobody reads the bus, so
// each is dropped here (and unreferenced: a dropped message holds its source, and with it
// webrtcbin, until it is). An error is the one that matters: its text is kept for the user's
// failure report, and one from the SCTP encoder means the association went down. That is how
// a peer's SCTP ABORT arrives (webrtcbin closes no channel for it), so the peer has ended the
// call; an outage sends nothing and is left to the silence checks.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        PeerLink::State& state = stateOf(data);
        {
            std::lock_guard<std::mutex> lock(state.errorMutex);
            state.lastError = std::string(GST_MESSAGE_SRC_NAME(message)) + ": " +
                              (error != nullptr ? error->message : "error");
        }
        g_clear_error(&error);
        GstObject* source = GST_MESSAGE_SRC(message);
        GstElementFactory* factory =
            GST_IS_ELEMENT(source) ? gst_element_get_factory(GST_ELEMENT(source)) : nullptr;
        if (factory != nullptr &&
            std::string_view(GST_OBJECT_NAME(factory)) == std::string_view("sctpenc")) {
            reportClosed(state);
        }
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void releaseBusState(gpointer data) {
    delete static_cast<StateRef*>(data);
}

}  // namespace

void watchBus(const StateRef& state) {
    const GstObjectRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(state->pipeline.get())));
    gst_bus_set_sync_handler(bus.get(), &onBusMessage, new StateRef(state), &releaseBusState);
}

void unwatchBus(PeerLink::State& state) {
    const GstObjectRef<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(state.pipeline.get())));
    // Drops the handler's reference to the state, which breaks the cycle through the bus.
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_bus_set_flushing(bus.get(), TRUE);
}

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
