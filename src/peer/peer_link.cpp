#include "peer/peer_link.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "peer/dtls_certificate.h"
#include "peer/gst_support.h"
#include "peer/ice_servers.h"
#include "peer/link_diagnostics.h"
#include "peer/link_events.h"
#include "peer/link_state.h"
#include "peer/local_sdp.h"
#include "peer/peer_identity.h"
#include "peer/remote_candidates.h"
#include "peer/sdp_check.h"
#include "peer/stun_lookup.h"
#include "peer/turn_probe.h"

namespace duetline {

namespace {

// No trickle: the description goes out with what was gathered by then. Host candidates take
// milliseconds and a STUN or TURN server that answers at all does so within a few hundred, so
// a server that never answers costs the call half a second instead of seconds.
constexpr auto kGatheringLimit = std::chrono::milliseconds(500);
// Certificate generation alone takes a few hundred milliseconds of an offer or answer.
constexpr auto kPromiseLimit = std::chrono::seconds(10);
constexpr auto kChannelCloseLimit = std::chrono::milliseconds(300);
// After cancel(): long enough for the close to leave (and for a LAN peer's reply), so the peer
// is still told at once, short enough for a call that is ending.
constexpr auto kCancelledChannelCloseLimit = std::chrono::milliseconds(50);
constexpr guint kCheckPacingMs = 5;
// A resolver slower than this costs the link its server-reflexive candidate, not the call.
constexpr auto kStunLookupLimit = std::chrono::milliseconds(1000);
// A relay that has not answered its probe by then is left out of the link: one that answers
// at all does so within a round trip, and the STUN server is then used instead.
constexpr auto kTurnProbeLimit = std::chrono::milliseconds(300);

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
    GstWebRTCICE* iceRaw = nullptr;
    g_object_get(webrtc, "ice-agent", &iceRaw, nullptr);
    const GstObjectRef<GstWebRTCICE> ice(iceRaw);
    if (!ice) {
        return false;
    }
    const GObjectRef<GObject> agent = objectProperty(ice.get(), "agent");
    if (!agent) {
        return false;
    }
    bool tuned = setAgentProperty(agent.get(), "upnp", FALSE);
    tuned = setAgentProperty(agent.get(), "ice-tcp", FALSE) && tuned;
    tuned = setAgentProperty(agent.get(), "keepalive-conncheck", TRUE) && tuned;
    // Ta paces every check, and regular nomination (webrtcbin fixes the mode when it makes the
    // agent) costs three of them between the answer and a selected pair: libnice's 20 ms made
    // that 60 ms on a LAN. 5 ms is the least RFC 8445 allows.
    if (hasProperty(agent.get(), "stun-pacing-timer")) {
        g_object_set(agent.get(), "stun-pacing-timer", kCheckPacingMs, nullptr);
    }
    return tuned;
}

// Before the first description, which starts gathering: gives webrtcbin the relay if its
// probe says it answers, else the STUN server once its lookup is done (both began in create()).
// libnice drops the STUN server's replies while a relay shares their socket, and the relay's
// allocation brings the same public address, so a relay over UDP that answers replaces it.
void applyIceServers(PeerLink::State& state) {
    std::shared_ptr<StunLookup> lookup;
    std::shared_ptr<TurnProbe> probe;
    {
        std::lock_guard<std::mutex> lock(state.cancel.mutex);
        lookup = state.stunLookup;
        probe = state.turnProbe;
    }
    bool relayReplacesStun = false;
    // Empty at once once cancel() or close() has run.
    if (probe && probe->wait(kTurnProbeLimit)) {
        gboolean added = FALSE;
        g_signal_emit_by_name(state.webrtc, "add-turn-server", state.turnServer.c_str(), &added);
        relayReplacesStun = added == TRUE && state.turnSharesStunSocket;
    }
    if (lookup) {
        const std::string uri = relayReplacesStun ? std::string() : lookup->wait(kStunLookupLimit);
        if (!uri.empty()) {
            g_object_set(state.webrtc, "stun-server", uri.c_str(), nullptr);
        }
    }
    std::lock_guard<std::mutex> lock(state.cancel.mutex);
    state.stunLookup.reset();
    state.turnProbe.reset();
}

// Emits the webrtcbin action `name` with `argument` and a promise, and awaits its reply.
// A failed action is the link's last error, "create-offer: <why>", for the failure text the
// caller shows.
std::optional<StructurePtr> runAction(PeerLink::State& state, const char* name, gpointer argument) {
    GstElement* webrtc = state.webrtc;
    std::string why;
    std::optional<StructurePtr> reply = runPromise(
        state.cancel, kPromiseLimit,
        [&](GstPromise* promise) { g_signal_emit_by_name(webrtc, name, argument, promise); }, &why);
    if (!reply) {
        std::lock_guard<std::mutex> lock(state.errorMutex);
        state.lastError = std::string(name) + ": " + why;
    }
    return reply;
}

}  // namespace

// ---- Create ----------------------------------------------------------------------------------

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
        if (std::unique_ptr<PeerLink> link = build(hostOnly, nullptr)) {
            // Ends the offer as soon as it is applied: what takes the time is done by then,
            // and a gathering that does not complete (an interface that appears meanwhile)
            // would hold every create() waiting here for its full limit.
            {
                std::lock_guard<std::mutex> lock(link->state_->gatheringMutex);
                link->state_->gatheringAbandoned = true;
            }
            if (link->openAudioChannel()) {
                link->createOffer();
            }
        }
    });
}

std::unique_ptr<PeerLink> PeerLink::create(const AppConfig& config, std::string* failure) {
    if (!iceServersFromConfig(config, failure)) {
        return nullptr;
    }
    prepare();
    return build(config, failure);
}

PeerLink::PeerLink(std::shared_ptr<State> linkState) : state_(std::move(linkState)) {}

std::unique_ptr<PeerLink> PeerLink::build(const AppConfig& config, std::string* failure) {
    const auto fail = [failure](std::string why) -> std::unique_ptr<PeerLink> {
        if (failure != nullptr) {
            *failure = std::move(why);
        }
        return nullptr;
    };
    const std::optional<IceServerSettings> servers = iceServersFromConfig(config, failure);
    if (!servers || !initGStreamer(failure)) {
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->pipeline.reset(gst_pipeline_new(nullptr));
    state->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // The link owns both from here on, so every failure below goes through its destructor.
    std::unique_ptr<PeerLink> link(new PeerLink(state));
    if (!state->pipeline || state->webrtc == nullptr) {
        if (state->webrtc != nullptr) {
            gst_object_unref(gst_object_ref_sink(state->webrtc));
            state->webrtc = nullptr;
        }
        return fail("GStreamer has no webrtcbin (its WebRTC plugin is missing)");
    }
    gst_bin_add(GST_BIN(state->pipeline.get()), state->webrtc);

    g_object_set(state->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // Resolved here, not by webrtcbin: a name that does not resolve then means no STUN server
    // and gathering that ends with the host candidates, instead of a wait for the full limit.
    if (!servers->stunHosts.empty()) {
        state->stunLookup = StunLookup::start(servers->stunHosts);
    }
    if (!servers->turnServer.empty() && servers->turnRelay) {
        state->turnProbe = TurnProbe::start(*servers->turnRelay);
        state->turnServer = servers->turnServer;
        state->turnSharesStunSocket = TurnProbe::sharesStunSocket(*servers->turnRelay);
    }
    if (!tuneIceAgent(state->webrtc)) {
        return fail("webrtcbin's ICE agent could not be set up");
    }

    state->webrtcHandlers = connectWebrtcSignals(state);
    watchBus(state);
    if (gst_element_set_state(state->pipeline.get(), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
        std::lock_guard<std::mutex> lock(state->errorMutex);
        return fail(state->lastError.empty()
                        ? "the WebRTC pipeline did not start"
                        : "the WebRTC pipeline did not start: " + state->lastError);
    }
    return link;
}

PeerLink::~PeerLink() {
    close();
    if (GstWebRTCDataChannel* channel = state_->channel.exchange(nullptr)) {
        g_object_unref(channel);
    }
    state_->pipeline.reset();
    state_->webrtc = nullptr;
}

void PeerLink::setCallbacks(PeerLinkCallbacks callbacks) {
    std::lock_guard<std::mutex> lock(state_->callbackMutex);
    state_->callbacks = std::move(callbacks);
}

// ---- Negotiate -------------------------------------------------------------------------------

bool PeerLink::openAudioChannel() {
    if (state_->closing.load()) {
        return false;
    }
    if (state_->channel.load() != nullptr) {
        return true;
    }
    const StructurePtr options(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE,
                                                 "negotiated", G_TYPE_BOOLEAN, FALSE, "protocol",
                                                 G_TYPE_STRING, "", nullptr));
    GstWebRTCDataChannel* made = nullptr;
    g_signal_emit_by_name(state_->webrtc, "create-data-channel", "audio", options.get(), &made);
    const GObjectRef<GstWebRTCDataChannel> channel(made);
    if (!channel) {
        return false;
    }
    adoptChannel(state_, channel.get());
    return state_->channel.load() != nullptr;
}

std::optional<std::string> PeerLink::createOffer() {
    return describe(true);
}

std::optional<std::string> PeerLink::createAnswer() {
    return describe(false);
}

std::optional<std::string> PeerLink::describe(bool offer) {
    if (state_->closing.load()) {
        return std::nullopt;
    }
    applyIceServers(*state_);
    {
        std::lock_guard<std::mutex> lock(state_->gatheringMutex);
        state_->gatheringComplete = false;
    }
    DescriptionPtr description;
    if (const std::optional<StructurePtr> reply =
            runAction(*state_, offer ? "create-offer" : "create-answer", nullptr);
        reply && *reply) {
        GstWebRTCSessionDescription* made = nullptr;
        gst_structure_get(reply->get(), offer ? "offer" : "answer",
                          GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &made, nullptr);
        description.reset(made);
    }
    if (!description || !runAction(*state_, "set-local-description", description.get())) {
        return std::nullopt;
    }

    // No trickle: the description goes out with whatever candidates kGatheringLimit found.
    {
        std::unique_lock<std::mutex> lock(state_->gatheringMutex);
        state_->gatheringCv.wait_for(lock, kGatheringLimit, [&] {
            return state_->gatheringComplete || state_->gatheringAbandoned;
        });
        if (state_->gatheringAbandoned) {
            return std::nullopt;
        }
    }
    GstWebRTCSessionDescription* localRaw = nullptr;
    g_object_get(state_->webrtc, "local-description", &localRaw, nullptr);
    const DescriptionPtr local(localRaw);
    if (!local) {
        return std::nullopt;
    }
    if (const TextPtr raw{gst_sdp_message_as_text(local->sdp)}) {
        return prepareLocalSdp(raw.get(), processDtlsCertificate().sha256Fingerprint);
    }
    return std::nullopt;
}

bool PeerLink::applyOffer(const std::string& sdp) {
    return applyRemote(sdp, true);
}

bool PeerLink::applyAnswer(const std::string& sdp) {
    return applyRemote(sdp, false);
}

bool PeerLink::applyRemote(const std::string& sdp, bool offer) {
    if (state_->closing.load()) {
        return false;
    }
    GstSDPMessage* message = parseRemoteSdp(withoutUnreachableHostCandidates(sdp, localSubnets()));
    if (message == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(state_->identityMutex);
        state_->announced = announcedFingerprints(message);
    }
    applyIceServers(*state_);
    // Takes ownership of the message.
    const DescriptionPtr description(gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message));
    return runAction(*state_, "set-remote-description", description.get()).has_value();
}

// ---- Send ------------------------------------------------------------------------------------

bool PeerLink::send(const uint8_t* data, size_t size) {
    // Lock-free on the link's side; webrtcbin takes its own short channel lock.
    GstWebRTCDataChannel* channel = state_->channel.load(std::memory_order_acquire);
    if (channel == nullptr || state_->closing.load() || (data == nullptr && size > 0) ||
        state_->peerCheck.load(std::memory_order_acquire) != State::kProven) {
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
        // Not kept: this is the send loop's real-time path, which allocates nothing, and a send
        // fails only on a channel that is closing, whose cause the bus or the close reports.
        g_error_free(error);
    }
    return sent == TRUE;
}

uint64_t PeerLink::bufferedAmount() const {
    GstWebRTCDataChannel* channel = state_->channel.load(std::memory_order_acquire);
    if (channel == nullptr || state_->closing.load()) {
        return 0;
    }
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
}

std::optional<uint32_t> PeerLink::millisecondsSinceReceived() const {
    if (state_->closing.load() || state_->webrtc == nullptr) {
        return std::nullopt;
    }
    return state_->receiveClock.millisecondsSinceReceived(state_->webrtc);
}

std::string PeerLink::peerCertificate() const {
    std::lock_guard<std::mutex> lock(state_->identityMutex);
    return state_->provenCertificate;
}

std::string PeerLink::remoteAddress() const {
    if (state_->closing.load()) {
        return {};
    }
    return selectedRemoteAddress(state_->webrtc);
}

std::string PeerLink::lastError() const {
    std::lock_guard<std::mutex> lock(state_->errorMutex);
    return state_->lastError;
}

// ---- Close -----------------------------------------------------------------------------------

void PeerLink::detachCallbacks() {
    state_->closing.store(true);
    // Waits for a callback that is running; none starts after this.
    std::lock_guard<std::mutex> lock(state_->callbackMutex);
    state_->closed = true;
}

void PeerLink::close() {
    std::lock_guard<std::mutex> closeLock(state_->closeMutex);
    if (state_->closeDone) {
        return;
    }
    state_->closeDone = true;
    detachCallbacks();
    {
        std::lock_guard<std::mutex> lock(state_->gatheringMutex);
        state_->gatheringAbandoned = true;
        state_->gatheringCv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(state_->cancel.mutex);
        if (state_->stunLookup) {
            state_->stunLookup->cancel();
        }
        if (state_->turnProbe) {
            state_->turnProbe->cancel();
        }
    }
    if (!state_->pipeline) {
        return;
    }
    // Closing the channel first tells the peer at once; a bare teardown would leave it waiting
    // for the keepalive checks to fail.
    GstWebRTCDataChannel* channel = state_->channel.load();
    if (channel != nullptr && readyState(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
        gst_webrtc_data_channel_close(channel);
        const auto start = std::chrono::steady_clock::now();
        while (readyState(channel) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
            const auto limit =
                state_->cancel.cancelled.load() ? kCancelledChannelCloseLimit : kChannelCloseLimit;
            if (std::chrono::steady_clock::now() - start >= limit) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    gst_element_set_state(state_->pipeline.get(), GST_STATE_NULL);
    unwatchBus(*state_);
    for (gulong handler : state_->webrtcHandlers) {
        g_signal_handler_disconnect(state_->webrtc, handler);
    }
    state_->webrtcHandlers.clear();
    {
        std::lock_guard<std::mutex> identityLock(state_->identityMutex);
        for (size_t i = 0; i < state_->dtlsHandlers.size(); ++i) {
            g_signal_handler_disconnect(state_->dtlsDecoders[i].get(), state_->dtlsHandlers[i]);
        }
        state_->dtlsHandlers.clear();
    }
    std::lock_guard<std::mutex> adoptLock(state_->adoptMutex);
    if (channel = state_->channel.load(); channel != nullptr) {
        for (gulong handler : state_->channelHandlers) {
            g_signal_handler_disconnect(channel, handler);
        }
    }
    state_->channelHandlers.clear();
}

void PeerLink::cancel() {
    {
        std::lock_guard<std::mutex> lock(state_->cancel.mutex);
        if (!cancelPromises(state_->cancel)) {
            return;
        }
        if (state_->stunLookup) {
            state_->stunLookup->cancel();
        }
        if (state_->turnProbe) {
            state_->turnProbe->cancel();
        }
    }
    std::lock_guard<std::mutex> lock(state_->gatheringMutex);
    state_->gatheringAbandoned = true;
    state_->gatheringCv.notify_all();
}

}  // namespace duetline
