#pragma once
// What a peer link shares with every signal handler it connects: each handler holds a
// reference, so a handler still running on webrtcbin's thread while the link goes away touches
// only this.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer/gst_support.h"
#include "peer/link_diagnostics.h"
#include "peer/peer_identity.h"
#include "peer/peer_link.h"
#include "peer/stun_lookup.h"
#include "peer/turn_probe.h"

namespace duetline {

// Lock order. closeMutex comes first: close() holds it throughout and takes, one at a time and
// each released before the next, callbackMutex, gatheringMutex, cancel.mutex and adoptMutex.
// Those four, identityMutex and receiveClock's probeMutex_ are leaves: none is held while another
// of the link's mutexes is taken. Under them only these run: the user's callbacks (under
// callbackMutex, which must not call back into the link), a promise's change function
// (PromiseWait's mutex, from cancelPromises under cancel.mutex) and StunLookup::cancel (under
// cancel.mutex). webrtcbin calls its signal handlers, which take callbackMutex, gatheringMutex and
// adoptMutex, with its own lock held: no thread of the program waits for webrtcbin while holding
// one of those three.
struct PeerLink::State {
    // Owned by the link; released only by its destructor, so calls racing close() stay valid.
    GstObjectRef<GstElement> pipeline;
    GstElement* webrtc = nullptr;  // inside the pipeline, which holds its reference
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

    // cancel(): the flag is set once under cancel.mutex, which also guards the promise being
    // awaited and stunLookup.
    PromiseCancel cancel;

    // Set in create(), handed to webrtcbin before the first description; guarded by
    // cancel.mutex so cancel() can cut their waits short. The relay goes to webrtcbin only
    // once its probe says it answers (turn_probe.h).
    std::shared_ptr<StunLookup> stunLookup;
    std::shared_ptr<TurnProbe> turnProbe;
    std::string turnServer;
    bool turnSharesStunSocket = false;

    // The peer's identity (peer_identity.h): the fingerprints its description announced, set
    // before any handshake, and the DTLS decoders whose peer certificate is held against them.
    // Decided once, at the channel's open or its first message, whichever comes first.
    enum PeerCheck : int { kUnchecked = 0, kProven = 1, kRefused = -1 };
    std::atomic<int> peerCheck{kUnchecked};
    std::mutex identityMutex;
    std::vector<AnnouncedFingerprint> announced;
    std::vector<GstObjectRef<GstElement>> dtlsDecoders;
    // One per decoder, each holding the state: disconnected by close(), which breaks the cycle.
    std::vector<gulong> dtlsHandlers;
    std::atomic<bool> dtlsConnected{false};  // a decoder has been connected once
    std::string provenCertificate;
    bool rejectReported = false;  // under callbackMutex

    // The last error the pipeline posted ("element: message") or an action gave
    // ("set-remote-description: message"), for the failure report.
    std::mutex errorMutex;
    std::string lastError;

    std::atomic<bool> closing{false};
    std::mutex closeMutex;
    bool closeDone = false;

    // Its probe holds a plain pointer to it, which stays valid: the link's destructor
    // releases the pipeline before its own reference to this, and no streaming thread runs
    // once close() has stopped the pipeline.
    ReceiveClock receiveClock;
};

using StateRef = std::shared_ptr<PeerLink::State>;

}  // namespace duetline
