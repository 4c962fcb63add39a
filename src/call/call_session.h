#pragma once
// Everything that belongs to one call: its role, a copy of the settings, the devices, the
// encoder, the peer link, the signaling endpoint and the threads that drive them. Created,
// started, stopped and destroyed on the user-interface thread; reports only through `status`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/capture_stream.h"
#include "audio/playback_adapter.h"
#include "audio/playback_stream.h"
#include "audio/sample_ring.h"
#include "call/call_state.h"
#include "call/call_status.h"
#include "call/call_trace.h"
#include "call/host_standby.h"
#include "call/link_port.h"
#include "call/link_slot.h"
#include "call/resume_token.h"
#include "call/warm_up_signal.h"
#include "config/app_config.h"
#include "signaling/call_code.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_server.h"

namespace duetline {

class CallSession {
public:
    using Clock = std::chrono::steady_clock;

    static std::unique_ptr<CallSession> createHost(uint16_t port, const AppConfig& config,
                                                   CallStatus& status);
    // Empty (with "opus encoder initialization failed" in the status) when Opus refuses.
    // `callCode`: the six digits the host shows, when it asks for them ("" for none).
    static std::unique_ptr<CallSession> createJoiner(const std::string& address,
                                                     const AppConfig& config, CallStatus& status,
                                                     const std::string& callCode = {});

    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;
    // A started session must have been stopped first (checked; see contract_check.h).
    ~CallSession();

    // start() is called once (a second call is checked, and otherwise does nothing). stop() may
    // be called again and then does nothing; it is never called from the call's own threads,
    // which it joins. It first asks the set-up to stop (every wait of the procedure wakes at
    // once), then waits for the call's threads to end before it closes anything they use.
    void start();
    void stop();

    void setMuted(bool muted);
    // The selected remote candidate's "address:port", or "" before there is one.
    std::string peerAddress() const;

    // Milliseconds since `startTime`, truncated to 32 bits: packet timestamps and the host's
    // playback clock.
    uint32_t elapsedMs() const;

    // Where stop() hands the call's links once their callbacks are detached (so the wait for a
    // channel to close does not hold "End call"), and what it gives work to (closing the sound
    // devices) off the user-interface thread; before start(). Without them stop() closes
    // everything itself.
    void setClosers(std::function<void(std::shared_ptr<LinkPort>)> links,
                    std::function<void(std::function<void()>)> work);

    // The call's link. Every thread but the procedure's reaches it only here, holding the
    // reference for as long as it uses the link (the send loop, one frame): a link is closed
    // only once nobody else holds it (closeOnceUnused, link_closer.h), so no user finds it
    // closed under it, and the last reference is never a user's. Empty before the procedure
    // publishes it, once the call is lost, and after stop().
    std::shared_ptr<LinkPort> link() const { return publishedLink_.load(); }
    // Procedure thread: makes `made` the call's link (owned here, cancelled by stop(), then
    // published); false when stop() has asked already.
    bool publishLink(std::unique_ptr<LinkPort> made);
    // Procedure thread, while it sets the call up: the link it published (valid until stop()).
    LinkPort* setupLink() const { return peerLink_.get(); }
    // The resume's switch: `fresh` takes the call over from its link (compare-and-swap from
    // that link, so a lost call's link, taken out of use, is never switched away), the stop
    // cancels it from now on, the interruption clears, and the old link's callbacks are
    // detached (its last message filed) before returning; the old link waits to be closed
    // (closeReplacedLinks). False, with nothing changed, once the call is not Connected, is
    // being stopped or has lost its link.
    bool switchLink(const std::shared_ptr<LinkPort>& fresh);
    // Closes the links switchLink replaced a few seconds ago, or (`all`) every one. Resume
    // thread, then stop().
    void closeReplacedLinks(bool all);
    // A link with detached callbacks off the call's hands: to the closer, or closed here once
    // nobody else holds it.
    void retireLink(std::shared_ptr<LinkPort> link);

    // What the call is, fixed once it is created.
    CallRole role() const { return role_; }
    // Each step of the call on standard error, when the user asked for it (call_trace.h).
    const CallTrace& trace() const { return trace_; }
    CallStatus& status() const { return *status_; }
    const AppConfig& config() const { return config_; }
    uint16_t port() const { return port_; }                              // the host's endpoint
    const std::string& hostAddress() const { return hostAddress_; }      // the joiner's host
    const std::string& typedCallCode() const { return typedCallCode_; }  // "" for none

    // Before start(). The set-up waits for `signal` before it makes the link (see
    // WarmUpSignal); `factory` makes every link of the call (tests hand in a fake).
    void setWarmUp(WarmUpSignal* signal) { warmUp_ = signal; }
    void setLinkFactory(LinkFactory factory) { makeLink_ = std::move(factory); }

    // The set-up procedures and the resume, on the call's threads.
    // Requested by stop(): every wait of the set-up ends on it.
    std::stop_token stopping() const { return ending_.get_token(); }
    // The warm-up's wait, when there is one; false once stop() has asked.
    bool waitForWarmUp() const;
    // A link made from the call's settings; empty (with why in `failure`) when it cannot be.
    std::unique_ptr<LinkPort> makeLink(std::string* failure) const {
        return makeLink_(config_, failure);
    }
    // The host: one of the joiner's messages into the playout (the link's thread).
    void fileMessage(const uint8_t* data, size_t size) {
        playbackAdapter_.acceptPacket(data, size, elapsedMs());
    }
    // The set-up is over (the procedure has returned): from then on only the signaling
    // endpoint's thread (applying answers), the send loop and the supervisor touch the link.
    bool setupDone() const { return procedureDone_.load(); }
    // The first answer the call's link took (the joiner's own, the host's remote one): the
    // set-up must reach Connected within a limit of it. Later ones are not marked.
    void markAnswerApplied();
    bool answerApplied() const { return answerAppliedMs_.load() >= 0; }
    // The signaling the call keeps until stop(), which closes it after the call's threads.
    // The host's endpoint (empty when it could not listen), given up when the set-up fails;
    // valid until stop() once the set-up is done.
    SignalingServer* keepEndpoint(std::unique_ptr<SignalingServer> endpoint);
    void closeEndpoint() { signalingServer_.reset(); }
    SignalingServer* endpoint() const { return signalingServer_.get(); }
    // The joiner's connection to the host; one kept before (a resume's) is closed.
    SignalingClient& keepClient(std::unique_ptr<SignalingClient> client);
    // Why this side could not connect, should it not: set once its description is made
    // (connect_failure.h), "" before.
    void setUnreachable(const std::string& reason) { unreachable_.store(reason); }
    std::string unreachable() const { return unreachable_.load(); }
    // Which call a joiner asks to come back to after its network was cut (resume_token.h),
    // renewed from each description that names the link the call is on; what lets it back in
    // is its proof (resume_proof.h).
    void renewResumeToken(const std::string& sdp) { resumeToken_.set(ResumeToken::fromSdp(sdp)); }
    bool resumeTokenMatches(const std::string& token) const { return resumeToken_.matches(token); }
    std::string resumeToken() const { return resumeToken_.value(); }
    // The joiner's side: the host's offer said it takes a joiner back ("can_resume").
    void setHostCanResume(bool can) { hostCanResume_.exchange(can); }
    bool hostCanResume() const { return hostCanResume_.load(); }
    // The host's standby link and offer, while it prepares to be joined again.
    HostStandby& hostStandby() { return hostStandby_; }

private:
    // The tests' view of its threads and of the supervisor's steps
    // (tests/call/call_session_probe.h).
    friend struct CallSessionProbe;

    // Cancels the link's waits (its promises and gathering) when `ending` is requested, unless
    // a connected peer is still heard from: close() then waits a moment for the channel to
    // close, which tells that peer at once.
    struct LinkCancel {
        LinkPort* link;
        const CallStatus* status;
        void operator()() const noexcept;
    };
    // A link switchLink replaced, callbacks detached, waiting to be closed.
    struct ReplacedLink {
        Clock::time_point at;
        std::shared_ptr<LinkPort> link;
    };

    CallSession(CallRole sessionRole, CallStatus& callStatus);
    // Send thread: false (and the call lost) when the microphone is not 48 kHz.
    bool openMicrophone();
    void runSendThread();
    // What the supervisor's looks at the call remember from one to the next.
    struct WatchState {
        int64_t connectingSinceMs = -1;
        // Every link of a call shows the same two certificates, so once is enough.
        bool checkWordsShown = false;
        CallState traced = CallState::Signaling;
    };
    // Both roles, one thread: every 100 ms a look at the call (watchStep), and between looks
    // the resume's steps (resume_procedure.h), until the call is lost or stopped.
    void runSupervisor();
    // Interruption, the connect limit, peer silence, the check words once connected, the
    // host's speaker; false once the call is lost (its link then closed).
    bool watchStep(WatchState& watch);
    // Sleeps for `period` on the supervisor; false, at once, once stop() has asked.
    bool pause(std::chrono::milliseconds period);
    // Supervisor: a state change into the trace, with why a call was lost.
    void traceState(CallState state);
    // On the supervisor: the call is lost, so it ends here and now, while the window still
    // shows why. The link closes (the peer is told, audio stops); stop() does the rest.
    void closeLostLink();
    // The procedure thread, as the set-up returns: from then on it leaves the link alone.
    void procedureReturned();
    // Closes the lost call's link once, when closeLostLink has taken it out of use.
    void closePendingLostLink();
    // In stop(): stops the device's callbacks and hands it to retireWork to close.
    template <typename Stream>
    void retireStream(std::unique_ptr<Stream>& stream);

    const CallRole role_;
    const CallTrace trace_;
    CallStatus* const status_;
    uint16_t port_ = 0;
    std::string hostAddress_;
    std::string typedCallCode_;
    AppConfig config_;
    PlaybackAdapter playbackAdapter_;
    std::optional<AudioEncoder> encoder_;
    WarmUpSignal* warmUp_ = nullptr;
    LinkFactory makeLink_ = createPeerLinkPort;
    std::unique_ptr<SignalingServer> signalingServer_;
    std::unique_ptr<SignalingClient> signalingClient_;
    GuardedText unreachable_;
    ResumeToken resumeToken_;
    std::atomic<bool> hostCanResume_{false};
    HostStandby hostStandby_;
    // stop() requests it; the supervisor's pause() ends on it too.
    std::stop_source ending_;
    // Set by the procedure thread as it returns (see setupDone()).
    std::atomic<bool> procedureDone_{false};
    // closeLostLink took the link out of use and it is not closed yet.
    std::atomic<bool> lostLinkPending_{false};
    // Milliseconds since the call's start (elapsedMs) when the answer was applied, or -1.
    std::atomic<int64_t> answerAppliedMs_{-1};

    SampleRing captureRing_{kCaptureRingSamples};
    // The joiner's microphone, opened by the send thread; the host's speaker, opened by the
    // supervisor once a joiner is connected. Both are closed by stop(), after those threads.
    std::unique_ptr<CaptureStream> captureDevice_;
    std::unique_ptr<PlaybackStream> playbackDevice_;
    bool playbackTried_ = false;  // supervisor
    std::thread procedureThread_;
    std::thread sendThread_;
    // Both roles: reports the call lost once a connected peer has gone silent, and brings an
    // interrupted call back on a fresh link (runSupervisor), while `watching_` is true.
    std::thread supervisorThread_;
    std::atomic<bool> watching_{false};
    // How long the call's link had received nothing at the supervisor's last look; the send
    // loop drops frames while it is long (send_backlog.h).
    std::atomic<uint32_t> peerSilentMs_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> hasStarted_{false};
    std::atomic<bool> hasStopped_{false};
    // Written by start() before any thread of the call exists, so the threads read it freely.
    Clock::time_point startTime_;
    uint16_t nextSequence_ = 0;
    // The call's link, owned here: made and published by the procedure, switched by the resume
    // (only once procedureDone), retired by stop().
    std::shared_ptr<LinkPort> peerLink_;
    // The link every other thread uses (see link()): the same as peerLink_, or empty.
    LinkSlot publishedLink_;
    // Registered with the link, replaced by the switch, removed by stop() before the link goes.
    std::optional<std::stop_callback<LinkCancel>> linkCancel_;
    // The supervisor, then stop().
    std::vector<ReplacedLink> replacedLinks_;
    std::function<void(std::shared_ptr<LinkPort>)> linkCloser_;
    std::function<void(std::function<void()>)> workCloser_;

    // pause()'s wait, the supervisor's: it holds the mutex only to
    // start waiting.
    std::mutex pauseMutex_;
    std::condition_variable_any pauseWake_;
};

}  // namespace duetline
