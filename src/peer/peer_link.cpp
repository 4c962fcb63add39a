#include "peer/peer_link.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "peer/dtls_certificate.h"
#include "peer/ice_servers.h"
#include "peer/local_sdp.h"
#include "peer/sdp_check.h"
#include "peer/stun_lookup.h"

namespace duetline {

// Shared between the link and every signal handler it connects: each handler holds a reference,
// so a handler still running on webrtcbin's thread while the link goes away touches only this.
struct PeerLink::State {
    // Owned by the link; released only by its destructor, so calls racing close() stay valid.
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
    std::vector<gulong> webrtcHandlers;

    // Guards the callbacks and the flags deciding whether they may still run.
    std::mutex callbackMutex;
    PeerLinkCallbacks callbacks;
    bool closed = false;
    bool openReported = false;
    bool closeReported = false;

    std::mutex gatheringMutex;
    std::condition_variable gatheringCv;
    bool gatheringComplete = false;
    bool gatheringAbandoned = false;

    // The one channel of the link, set once and holding a reference until the link is
    // destroyed, so send() reads it without a lock and never sees it freed.
    std::atomic<GstWebRTCDataChannel*> channel{nullptr};
    std::mutex adoptMutex;  // serialises adoption and the disconnection in close()
    std::vector<gulong> channelHandlers;

    // cancel(): set once under cancelMutex, which also guards the promise being awaited so
    // cancel() interrupts it at most once and never after it is released.
    std::atomic<bool> cancelled{false};
    std::mutex cancelMutex;
    GstPromise* pendingPromise = nullptr;

    // Set in create(), handed to webrtcbin before the first description; guarded by
    // cancelMutex so cancel() can cut its wait short.
    std::shared_ptr<StunLookup> stunLookup;

    std::atomic<bool> closing{false};
    std::mutex closeMutex;
    bool closeDone = false;

    // When the transport last delivered a packet from the peer (steady clock, nanoseconds),
    // counted by a probe on the ICE source once the link is connected.
    std::atomic<int64_t> lastReceivedNs{0};
    std::mutex probeMutex;
    bool probeInstalled = false;
};

namespace {

using StateRef = std::shared_ptr<PeerLink::State>;

constexpr auto kGatheringLimit = std::chrono::seconds(5);
// Certificate generation alone takes a few hundred milliseconds of an offer or answer.
constexpr auto kPromiseLimit = std::chrono::seconds(10);
constexpr auto kChannelCloseLimit = std::chrono::milliseconds(300);
// After cancel(): long enough for the close to leave (and for a LAN peer's reply), so the peer
// is still told at once, short enough for a call that is ending.
constexpr auto kCancelledChannelCloseLimit = std::chrono::milliseconds(50);
constexpr guint kCheckPacingMs = 5;
// A resolver slower than this costs the link its server-reflexive candidate, not the call.
constexpr auto kStunLookupLimit = std::chrono::milliseconds(1000);

bool initGStreamer() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error) == TRUE;
        if (error != nullptr) {
            g_error_free(error);
        }
    });
    return ready;
}

bool hasProperty(gpointer object, const char* name) {
    if (object == nullptr) {
        return false;
    }
    auto* klass =
        reinterpret_cast<GObjectClass*>(reinterpret_cast<GTypeInstance*>(object)->g_class);
    return g_object_class_find_property(klass, name) != nullptr;
}

void freeStateRef(gpointer data, GClosure*) {
    delete static_cast<StateRef*>(data);
}

template <typename Handler>
gulong connectSignal(gpointer instance, const char* signal, Handler handler,
                     const StateRef& state) {
    return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler),
                                 new StateRef(state), freeStateRef, static_cast<GConnectFlags>(0));
}

PeerLink::State& stateOf(gpointer data) {
    return **static_cast<StateRef*>(data);
}

// User callbacks run behind the mutex so close() can wait for a running one and stop the rest.
void reportOpen(PeerLink::State& state) {
    std::lock_guard<std::mutex> lock(state.callbackMutex);
    if (state.closed || state.openReported) {
        return;
    }
    state.openReported = true;
    try {
        if (state.callbacks.onOpen) {
            state.callbacks.onOpen();
        }
    } catch (...) {
    }
}

void reportClosed(PeerLink::State& state) {
    std::lock_guard<std::mutex> lock(state.callbackMutex);
    if (state.closed || state.closeReported) {
        return;
    }
    state.closeReported = true;
    try {
        if (state.callbacks.onClosed) {
            state.callbacks.onClosed();
        }
    } catch (...) {
    }
}

void reportMessage(PeerLink::State& state, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(state.callbackMutex);
    if (state.closed) {
        return;
    }
    try {
        if (state.callbacks.onMessage) {
            state.callbacks.onMessage(data, size);
        }
    } catch (...) {
    }
}

GstWebRTCDataChannelState readyState(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState value = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel, "ready-state", &value, nullptr);
    return value;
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
    reportMessage(stateOf(data), raw != nullptr ? static_cast<const uint8_t*>(raw) : &kEmpty,
                  raw != nullptr ? size : 0);
}

// Text messages have no meaning on the audio channel; connected only so the choice is explicit.
void onChannelString(GstWebRTCDataChannel*, gchar*, gpointer) {}

// Takes the first channel only: send() may be using it, so it is never swapped or released.
bool adoptChannel(const StateRef& state, GstWebRTCDataChannel* channel) {
    std::lock_guard<std::mutex> lock(state->adoptMutex);
    if (state->channel.load() != nullptr || state->closing.load()) {
        return false;
    }
    g_object_ref(channel);
    state->channelHandlers = {
        connectSignal(channel, "on-open", &onChannelOpen, state),
        connectSignal(channel, "on-close", &onChannelClose, state),
        connectSignal(channel, "on-error", &onChannelError, state),
        connectSignal(channel, "on-message-data", &onChannelData, state),
        connectSignal(channel, "on-message-string", &onChannelString, state),
    };
    state->channel.store(channel, std::memory_order_release);
    return true;
}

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
    const StateRef& state = *static_cast<StateRef*>(data);
    if (!adoptChannel(state, channel)) {
        return;
    }
    // The answering side is handed the channel already open; on-open may or may not follow.
    if (readyState(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        reportOpen(*state);
    }
}

// Calls visit(element) for every element inside `bin`, at any depth, made by the named factory.
template <typename Visit>
void forEachElementMadeBy(GstBin* bin, std::string_view factoryName, Visit visit) {
    GstIterator* it = gst_bin_iterate_recurse(bin);
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(it, &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                if (factory != nullptr && std::string_view(gst_plugin_feature_get_name(
                                              GST_PLUGIN_FEATURE(factory))) == factoryName) {
                    visit(element);
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(it);
                break;
            case GST_ITERATOR_ERROR:
            case GST_ITERATOR_DONE:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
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

// A promise whose reply is awaited with a limit, so a webrtcbin shutting down underneath can
// never hold the caller forever.
struct PromiseWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

void onPromiseChanged(GstPromise*, gpointer data) {
    PromiseWait& wait = **static_cast<std::shared_ptr<PromiseWait>*>(data);
    std::lock_guard<std::mutex> lock(wait.mutex);
    wait.done = true;
    wait.cv.notify_all();
}

void freePromiseWait(gpointer data) {
    delete static_cast<std::shared_ptr<PromiseWait>*>(data);
}

// The reply of the action `emit` starts; empty when there is none in time, it holds an error or
// the link was cancelled. The caller frees the result.
template <typename Emit>
std::optional<GstStructure*> runPromise(PeerLink::State& state, Emit emit) {
    auto wait = std::make_shared<PromiseWait>();
    GstPromise* promise = nullptr;
    {
        // A promise is made only when it will be awaited: freeing an unanswered one warns.
        std::lock_guard<std::mutex> lock(state.cancelMutex);
        if (state.cancelled.load()) {
            return std::nullopt;
        }
        promise = gst_promise_new_with_change_func(
            &onPromiseChanged, new std::shared_ptr<PromiseWait>(wait), &freePromiseWait);
        state.pendingPromise = promise;
    }
    emit(promise);
    bool done = false;
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        done = wait->cv.wait_for(lock, kPromiseLimit, [&] { return wait->done; });
    }
    {
        // Interrupting twice is an error: cancel() has done it if the flag is set.
        std::lock_guard<std::mutex> lock(state.cancelMutex);
        state.pendingPromise = nullptr;
        if (!done && !state.cancelled.load()) {
            gst_promise_interrupt(promise);
        }
    }
    std::optional<GstStructure*> result;
    if (done && gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        if (reply == nullptr) {
            result = nullptr;
        } else if (!gst_structure_has_field(reply, "error")) {
            result = gst_structure_copy(reply);
        }
    }
    gst_promise_unref(promise);
    return result;
}

void freeStructure(std::optional<GstStructure*>& structure) {
    if (structure && *structure != nullptr) {
        gst_structure_free(*structure);
    }
    structure.reset();
}

bool setAgentProperty(GObject* agent, const char* name, gboolean value) {
    if (!hasProperty(agent, name)) {
        return false;
    }
    g_object_set(agent, name, value, nullptr);
    return true;
}

// No UPnP (multicast to the LAN, and a 200 ms wait in gathering) and no ICE over TCP; keepalive
// connectivity checks, without which a peer that vanished leaves the link connected forever.
// False when the agent lacks any of these settings: the link would then misbehave silently.
bool tuneIceAgent(GstElement* webrtc) {
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (ice == nullptr) {
        return false;
    }
    GObject* agent = nullptr;
    if (hasProperty(ice, "agent")) {
        g_object_get(ice, "agent", &agent, nullptr);
    }
    bool tuned = false;
    if (agent != nullptr) {
        tuned = setAgentProperty(agent, "upnp", FALSE);
        tuned = setAgentProperty(agent, "ice-tcp", FALSE) && tuned;
        tuned = setAgentProperty(agent, "keepalive-conncheck", TRUE) && tuned;
        // Ta paces every check, and regular nomination (webrtcbin fixes the mode when it makes
        // the agent) costs three of them between the answer and a selected pair: libnice's
        // 20 ms made that 60 ms on a LAN. 5 ms is the least RFC 8445 allows.
        if (hasProperty(agent, "stun-pacing-timer")) {
            g_object_set(agent, "stun-pacing-timer", kCheckPacingMs, nullptr);
        }
        g_object_unref(agent);
    }
    gst_object_unref(ice);
    return tuned;
}

}  // namespace

PeerLink::PeerLink(std::shared_ptr<State> linkState) : state(std::move(linkState)) {}

namespace {

// Before the first description, which starts gathering: waits for the lookup create() began.
void applyStunServer(PeerLink::State& state) {
    std::shared_ptr<StunLookup> lookup;
    {
        std::lock_guard<std::mutex> lock(state.cancelMutex);
        lookup = state.stunLookup;
    }
    if (!lookup) {
        return;
    }
    // Empty at once once cancel() or close() has run.
    const std::string uri = lookup->wait(kStunLookupLimit);
    if (!uri.empty()) {
        g_object_set(state.webrtc, "stun-server", uri.c_str(), nullptr);
    }
    std::lock_guard<std::mutex> lock(state.cancelMutex);
    state.stunLookup.reset();
}

}  // namespace

void PeerLink::prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!initGStreamer()) {
            return;
        }
        processDtlsCertificate();
        // Every DTLS element makes GStreamer's own RSA certificate, once per process, as it is
        // constructed, whatever certificate it is given later. An offer made and dropped here
        // takes that, and the loading of every plugin a link uses, off the first call. No ICE
        // server: it gathers host candidates only and sends nothing.
        AppConfig hostOnly;
        hostOnly.stun.clear();
        hostOnly.turn = TurnSettings{};
        if (std::unique_ptr<PeerLink> link = build(hostOnly)) {
            // Ends the offer as soon as it is applied: what takes the time is done by then,
            // and a gathering that does not complete (an interface that appears meanwhile)
            // would hold every create() waiting here for its full limit.
            {
                std::lock_guard<std::mutex> lock(link->state->gatheringMutex);
                link->state->gatheringAbandoned = true;
            }
            if (link->openAudioChannel()) {
                link->createOffer();
            }
        }
    });
}

void PeerLink::prepareInBackground() {
    try {
        std::thread([] { prepare(); }).detach();
    } catch (...) {
        // No thread: the first create() prepares instead.
    }
}

std::unique_ptr<PeerLink> PeerLink::create(const AppConfig& config) {
    if (!iceServersFromConfig(config)) {
        return nullptr;
    }
    prepare();
    return build(config);
}

std::unique_ptr<PeerLink> PeerLink::build(const AppConfig& config) {
    const std::optional<IceServerSettings> servers = iceServersFromConfig(config);
    if (!servers || !initGStreamer()) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->pipeline = gst_pipeline_new(nullptr);
    state->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // The link owns both from here on, so every failure below goes through its destructor.
    std::unique_ptr<PeerLink> link(new PeerLink(state));
    if (state->pipeline == nullptr || state->webrtc == nullptr) {
        if (state->webrtc != nullptr) {
            gst_object_unref(gst_object_ref_sink(state->webrtc));
            state->webrtc = nullptr;
        }
        return nullptr;
    }
    gst_bin_add(reinterpret_cast<GstBin*>(state->pipeline), state->webrtc);

    g_object_set(state->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Resolved here, not by webrtcbin: a name that does not resolve then means no STUN server
    // and gathering that ends with the host candidates, instead of a wait for the full limit.
    if (!servers->stunHosts.empty()) {
        state->stunLookup = StunLookup::start(servers->stunHosts);
    }
    if (!servers->turnServer.empty()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(state->webrtc, "add-turn-server", servers->turnServer.c_str(),
                              &added);
        if (added != TRUE) {
            return nullptr;
        }
    }
    if (!tuneIceAgent(state->webrtc)) {
        return nullptr;
    }

    state->webrtcHandlers = {
        connectSignal(state->webrtc, "notify::ice-gathering-state", &onGatheringState, state),
        connectSignal(state->webrtc, "notify::connection-state", &onConnectionState, state),
        connectSignal(state->webrtc, "on-data-channel", &onDataChannel, state),
        connectSignal(state->webrtc, "element-added", &onElementAdded, state),
    };
    if (gst_element_set_state(state->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        return nullptr;
    }
    // Nobody reads the bus: a flushing bus discards every message. (A sync handler that drops
    // them instead leaks webrtcbin, with its ICE thread and sockets, on every link.) The
    // pipeline clears the flag on its way up from NULL, so it is set once it is running.
    GstBus* bus = gst_pipeline_get_bus(reinterpret_cast<GstPipeline*>(state->pipeline));
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    return link;
}

PeerLink::~PeerLink() {
    close();
    if (GstWebRTCDataChannel* channel = state->channel.exchange(nullptr)) {
        g_object_unref(channel);
    }
    if (state->pipeline != nullptr) {
        gst_object_unref(state->pipeline);
        state->pipeline = nullptr;
        state->webrtc = nullptr;
    }
}

void PeerLink::setCallbacks(PeerLinkCallbacks callbacks) {
    std::lock_guard<std::mutex> lock(state->callbackMutex);
    state->callbacks = std::move(callbacks);
}

bool PeerLink::openAudioChannel() {
    if (state->closing.load()) {
        return false;
    }
    if (state->channel.load() != nullptr) {
        return true;
    }
    GstStructure* options =
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, "negotiated", G_TYPE_BOOLEAN,
                          FALSE, "protocol", G_TYPE_STRING, "", nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(state->webrtc, "create-data-channel", "audio", options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) {
        return false;
    }
    adoptChannel(state, channel);
    g_object_unref(channel);
    return state->channel.load() != nullptr;
}

std::optional<std::string> PeerLink::createOffer() {
    return describe(true);
}

std::optional<std::string> PeerLink::createAnswer() {
    return describe(false);
}

std::optional<std::string> PeerLink::describe(bool offer) {
    if (state->closing.load()) {
        return std::nullopt;
    }
    applyStunServer(*state);
    {
        std::lock_guard<std::mutex> lock(state->gatheringMutex);
        state->gatheringComplete = false;
    }
    GstElement* webrtc = state->webrtc;
    const char* action = offer ? "create-offer" : "create-answer";
    std::optional<GstStructure*> reply = runPromise(*state, [&](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, action, nullptr, promise);
    });
    GstWebRTCSessionDescription* description = nullptr;
    if (reply && *reply != nullptr) {
        gst_structure_get(*reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                          &description, nullptr);
    }
    freeStructure(reply);
    if (description == nullptr) {
        return std::nullopt;
    }
    reply = runPromise(*state, [&](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, "set-local-description", description, promise);
    });
    gst_webrtc_session_description_free(description);
    const bool applied = reply.has_value();
    freeStructure(reply);
    if (!applied) {
        return std::nullopt;
    }

    // No trickle: the description goes out with whatever candidates five seconds found.
    {
        std::unique_lock<std::mutex> lock(state->gatheringMutex);
        state->gatheringCv.wait_for(lock, kGatheringLimit, [&] {
            return state->gatheringComplete || state->gatheringAbandoned;
        });
        if (state->gatheringAbandoned) {
            return std::nullopt;
        }
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    if (local == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (gchar* raw = gst_sdp_message_as_text(local->sdp)) {
        text = prepareLocalSdp(raw, processDtlsCertificate().sha256Fingerprint);
        g_free(raw);
    }
    gst_webrtc_session_description_free(local);
    return text;
}

bool PeerLink::applyOffer(const std::string& sdp) {
    return applyRemote(sdp, true);
}

bool PeerLink::applyAnswer(const std::string& sdp) {
    return applyRemote(sdp, false);
}

bool PeerLink::applyRemote(const std::string& sdp, bool offer) {
    if (state->closing.load()) {
        return false;
    }
    GstSDPMessage* message = parseRemoteSdp(sdp);
    if (message == nullptr) {
        return false;
    }
    applyStunServer(*state);
    // Takes ownership of the message.
    GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstElement* webrtc = state->webrtc;
    std::optional<GstStructure*> reply = runPromise(*state, [&](GstPromise* promise) {
        g_signal_emit_by_name(webrtc, "set-remote-description", description, promise);
    });
    gst_webrtc_session_description_free(description);
    const bool applied = reply.has_value();
    freeStructure(reply);
    return applied;
}

bool PeerLink::send(const uint8_t* data, size_t size) {
    // Lock-free on the link's side; webrtcbin takes its own short channel lock.
    GstWebRTCDataChannel* channel = state->channel.load(std::memory_order_acquire);
    if (channel == nullptr || state->closing.load() || (data == nullptr && size > 0)) {
        return false;
    }
    // webrtcbin crashes when sending on a channel whose transport is not up yet.
    if (readyState(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        return false;
    }
    GBytes* bytes = g_bytes_new(data, size);
    GError* error = nullptr;
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
    g_bytes_unref(bytes);
    if (error != nullptr) {
        g_error_free(error);
    }
    return sent == TRUE;
}

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs on the ICE source's streaming thread for every packet: one relaxed store, nothing more.
GstPadProbeReturn onTransportData(GstPad*, GstPadProbeInfo*, gpointer user) {
    static_cast<PeerLink::State*>(user)->lastReceivedNs.store(steadyNowNs(),
                                                              std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// Puts the probe on every ICE source inside webrtcbin (one with max-bundle). The probe holds a
// plain pointer to the state, which outlives the pipeline: both go in the link's destructor,
// the pipeline first, and no streaming thread runs once close() has stopped it.
bool installReceiveProbe(PeerLink::State& state) {
    bool installed = false;
    forEachElementMadeBy(GST_BIN(state.webrtc), "nicesrc", [&](GstElement* element) {
        if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                           GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              onTransportData, &state, nullptr);
            gst_object_unref(pad);
            installed = true;
        }
    });
    return installed;
}

}  // namespace

std::optional<uint32_t> PeerLink::millisecondsSinceReceived() const {
    if (state->closing.load() || state->webrtc == nullptr) {
        return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> lock(state->probeMutex);
        if (!state->probeInstalled) {
            // Counting starts now: the caller asks once the link is connected.
            state->lastReceivedNs.store(steadyNowNs(), std::memory_order_relaxed);
            state->probeInstalled = installReceiveProbe(*state);
            if (!state->probeInstalled) {
                return std::nullopt;
            }
        }
    }
    const int64_t age = steadyNowNs() - state->lastReceivedNs.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(std::clamp<int64_t>(age / 1000000, 0, UINT32_MAX));
}

uint64_t PeerLink::bufferedAmount() const {
    GstWebRTCDataChannel* channel = state->channel.load(std::memory_order_acquire);
    if (channel == nullptr || state->closing.load()) {
        return 0;
    }
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
}

std::string PeerLink::remoteAddress() const {
    if (state->closing.load()) {
        return {};
    }
    // A data-channel-only link reports no candidate statistics, so the selected pair is read
    // from the ICE stream under the SCTP and DTLS transports.
    std::string address;
    GObject* sctp = nullptr;
    GObject* dtls = nullptr;
    GObject* ice = nullptr;
    GstWebRTCICEStream* stream = nullptr;
    GstWebRTCICE* agent = nullptr;
    g_object_get(state->webrtc, "sctp-transport", &sctp, nullptr);
    if (hasProperty(sctp, "transport")) {
        g_object_get(sctp, "transport", &dtls, nullptr);
    }
    if (hasProperty(dtls, "transport")) {
        g_object_get(dtls, "transport", &ice, nullptr);
    }
    if (hasProperty(ice, "stream")) {
        g_object_get(ice, "stream", &stream, nullptr);
    }
    if (stream != nullptr) {
        g_object_get(state->webrtc, "ice-agent", &agent, nullptr);
    }
    if (agent != nullptr) {
        GstWebRTCICECandidateStats* local = nullptr;
        GstWebRTCICECandidateStats* remote = nullptr;
        if (gst_webrtc_ice_get_selected_pair(agent, stream, &local, &remote) && remote != nullptr &&
            remote->ipaddr != nullptr && remote->ipaddr[0] != '\0') {
            const std::string ip(remote->ipaddr);
            address = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                      std::to_string(remote->port);
        }
        if (local != nullptr) {
            gst_webrtc_ice_candidate_stats_free(local);
        }
        if (remote != nullptr) {
            gst_webrtc_ice_candidate_stats_free(remote);
        }
        gst_object_unref(agent);
    }
    for (gpointer object : {static_cast<gpointer>(stream), static_cast<gpointer>(ice),
                            static_cast<gpointer>(dtls), static_cast<gpointer>(sctp)}) {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
    return address;
}

void PeerLink::detachCallbacks() {
    state->closing.store(true);
    // Waits for a callback that is running; none starts after this.
    std::lock_guard<std::mutex> lock(state->callbackMutex);
    state->closed = true;
}

void PeerLink::close() {
    std::lock_guard<std::mutex> closeLock(state->closeMutex);
    if (state->closeDone) {
        return;
    }
    state->closeDone = true;
    detachCallbacks();
    {
        std::lock_guard<std::mutex> lock(state->gatheringMutex);
        state->gatheringAbandoned = true;
        state->gatheringCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(state->cancelMutex);
        if (state->stunLookup) {
            state->stunLookup->cancel();
        }
    }
    if (state->pipeline == nullptr) {
        return;
    }
    // Closing the channel first tells the peer at once; a bare teardown would leave it waiting
    // for the keepalive checks to fail.
    GstWebRTCDataChannel* channel = state->channel.load();
    if (channel != nullptr && readyState(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(channel);
        const auto start = std::chrono::steady_clock::now();
        while (readyState(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
            const auto limit =
                state->cancelled.load() ? kCancelledChannelCloseLimit : kChannelCloseLimit;
            if (std::chrono::steady_clock::now() - start >= limit) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    gst_element_set_state(state->pipeline, GST_STATE_NULL);
    for (gulong handler : state->webrtcHandlers) {
        g_signal_handler_disconnect(state->webrtc, handler);
    }
    state->webrtcHandlers.clear();
    std::lock_guard<std::mutex> adoptLock(state->adoptMutex);
    if (channel = state->channel.load(); channel != nullptr) {
        for (gulong handler : state->channelHandlers) {
            g_signal_handler_disconnect(channel, handler);
        }
    }
    state->channelHandlers.clear();
}

void PeerLink::cancel() {
    {
        std::lock_guard<std::mutex> lock(state->cancelMutex);
        if (state->cancelled.exchange(true)) {
            return;
        }
        // Runs the promise's change function, which wakes the waiting thread.
        if (state->pendingPromise != nullptr) {
            gst_promise_interrupt(state->pendingPromise);
        }
        if (state->stunLookup) {
            state->stunLookup->cancel();
        }
    }
    std::lock_guard<std::mutex> lock(state->gatheringMutex);
    state->gatheringAbandoned = true;
    state->gatheringCv.notify_all();
}

}  // namespace duetline
