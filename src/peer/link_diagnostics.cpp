#include "peer/link_diagnostics.h"

#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>

#include "peer/gst_support.h"

namespace duetline {

namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs on the ICE source's streaming thread for every packet: one relaxed store, nothing more.
GstPadProbeReturn onTransportData(GstPad*, GstPadProbeInfo*, gpointer user) {
    static_cast<std::atomic<int64_t>*>(user)->store(steadyNowNs(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

// One ICE source with max-bundle.
bool installReceiveProbe(GstElement* webrtc, std::atomic<int64_t>& lastReceivedNs) {
    bool installed = false;
    forEachElementMadeBy(GST_BIN(webrtc), "nicesrc", [&](GstElement* element) {
        if (GstObjectRef<GstPad> pad{gst_element_get_static_pad(element, "src")}) {
            gst_pad_add_probe(pad.get(),
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                           GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              onTransportData, &lastReceivedNs, nullptr);
            installed = true;
        }
    });
    return installed;
}

}  // namespace

std::optional<uint32_t> ReceiveClock::millisecondsSinceReceived(GstElement* webrtc) {
    {
        std::lock_guard<std::mutex> lock(probeMutex_);
        if (!probeInstalled_) {
            // Counting starts now: the caller asks once the link is connected.
            lastReceivedNs_.store(steadyNowNs(), std::memory_order_relaxed);
            probeInstalled_ = installReceiveProbe(webrtc, lastReceivedNs_);
            if (!probeInstalled_) {
                return std::nullopt;
            }
        }
    }
    const int64_t age = steadyNowNs() - lastReceivedNs_.load(std::memory_order_relaxed);
    return static_cast<uint32_t>(std::clamp<int64_t>(age / 1000000, 0, UINT32_MAX));
}

std::string selectedRemoteAddress(GstElement* webrtc) {
    // A data-channel-only link reports no candidate statistics, so the selected pair is read
    // from the ICE stream under the SCTP and DTLS transports.
    GObjectRef<GObject> sctp = objectProperty(webrtc, "sctp-transport");
    GObjectRef<GObject> dtls = objectProperty(sctp.get(), "transport");
    GObjectRef<GObject> ice = objectProperty(dtls.get(), "transport");
    GObjectRef<GstWebRTCICEStream> stream = objectProperty<GstWebRTCICEStream>(ice.get(), "stream");
    if (!stream) {
        return {};
    }
    GObjectRef<GstWebRTCICE> agent = objectProperty<GstWebRTCICE>(webrtc, "ice-agent");
    if (!agent) {
        return {};
    }
    GstWebRTCICECandidateStats* localStats = nullptr;
    GstWebRTCICECandidateStats* remoteStats = nullptr;
    const gboolean selected =
        gst_webrtc_ice_get_selected_pair(agent.get(), stream.get(), &localStats, &remoteStats);
    const CandidateStatsPtr local(localStats);
    const CandidateStatsPtr remote(remoteStats);
    if (!selected || !remote || remote->ipaddr == nullptr || remote->ipaddr[0] == '\0') {
        return {};
    }
    const std::string ip(remote->ipaddr);
    return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
           std::to_string(remote->port);
}

}  // namespace duetline
