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

    // Sleeps for `period` on the call's own threads (the watch and resume threads); false, at
    // once, once stop() has asked.
    bool pause(std::chrono::milliseconds period);

    // The procedures and the send loop work on these directly.
    const CallRole role;
    // Each step of the call on standard error, when the user asked for it (call_trace.h).
    const CallTrace trace;
    CallStatus* const status;
    uint16_t port = 0;
    std::string hostAddress;
    AppConfig config;
    SampleRing captureRing{kCaptureRingSamples};
    // The joiner's microphone, opened by the send thread; the host's speaker, opened by the
    // watch thread once a joiner is connected. Both are closed by stop(), after those threads.
    std::unique_ptr<CaptureStream> captureDevice;
    std::unique_ptr<PlaybackStream> playbackDevice;
    bool playbackTried = false;  // watch thread
    PlaybackAdapter playbackAdapter;
    std::optional<AudioEncoder> encoder;
    // Waited for before the link is made, when set (see WarmUpSignal).
    WarmUpSignal* warmUp = nullptr;
    // Makes the call's links (the first, and a resume's); tests hand in a fake.
    LinkFactory makeLink = createPeerLinkPort;
    // The call's link, owned here: made by the procedure, switched by the resume (after
    // procedureDone), retired by stop().
    std::shared_ptr<LinkPort> peerLink;
    // Where stop() hands the link once its callbacks are detached, so the wait for its channel
    // to close does not hold "End call"; empty: stop() closes it itself.
    std::function<void(std::shared_ptr<LinkPort>)> retireLink;
    // Runs what it is given (closing the sound devices) off the user-interface thread; when
    // empty, stop() closes them itself.
    std::function<void(std::function<void()>)> retireWork;
    std::unique_ptr<SignalingServer> signalingServer;
    std::unique_ptr<SignalingClient> signalingClient;
    // The link every other thread uses: stored by the procedure once the link has its
    // callbacks, switched by StandbyLink::adopt (compare-and-swap from the call's link, so a
    // lost call's link is never switched away), emptied by closeLostLink and stop(). A reader
    // holds a reference for as long as it uses the link (the send loop, one frame), and a link
    // is closed only once nobody else holds one (closeOnceUnused, link_closer.h), so no
    // reader ever finds it closed under it, and the last reference is never a reader's.
    std::atomic<std::shared_ptr<LinkPort>> publishedLink;
    // Why this side could not connect, should it not: set once its description is made
    // (connect_failure.h), "" before.
    GuardedText unreachable;
    // Which call a joiner asks to come back to after its network was cut (resume_token.h);
    // what lets it back in is its proof (resume_proof.h).
    ResumeToken resumeToken;
    // The joiner's side: the host's offer said it takes a joiner back ("can_resume").
    std::atomic<bool> hostCanResume{false};
    // The call code: the host's gate when config.call_code is on (made by its procedure, used
    // by its endpoint), or the six digits the joiner typed ("" for none).
    std::shared_ptr<CallCodeGate> callCode;
    std::string typedCallCode;
    // The host's standby link and offer, while it prepares to be joined again.
    HostStandby hostStandby;
    // Links the resume thread switched away from, callbacks detached, waiting to be closed
    // (closeReplacedLinks in standby_link.h); resume thread only, then stop().
    struct ReplacedLink {
        Clock::time_point at;
        std::shared_ptr<LinkPort> link;
    };
    std::vector<ReplacedLink> replacedLinks;
    // Requested by stop(). The procedures pass its token to every wait of the set-up, and the
    // watch and resume threads' pause() ends on it.
    std::stop_source ending;
    // Cancels the peer link's waits (its promises and gathering) when `ending` is requested,
    // unless a connected peer is still heard from: close() then waits a moment for the channel
    // to close, which tells that peer at once. Registered by the procedure once the link
    // exists, removed by stop() before the link goes.
    struct LinkCancel {
        LinkPort* link;
        const CallStatus* status;
        void operator()() const noexcept;
    };
    std::optional<std::stop_callback<LinkCancel>> linkCancel;
    std::thread procedureThread;
    std::thread sendThread;
    // Both roles: reports the call lost once a connected peer has gone silent (see
    // call_session.cpp), while `watching` is true.
    std::thread watchThread;
    std::atomic<bool> watching{false};
    // Both roles: brings an interrupted call back on a fresh link (resume_procedure.h).
    std::thread resumeThread;
    // Set by the procedure thread as it returns: from then on only the signaling endpoint's
    // thread (applying answers) and the send loop touch the link.
    std::atomic<bool> procedureDone{false};
    // How long the call's link had received nothing at the watch thread's last look; the send
    // loop drops frames while it is long (send_backlog.h).
    std::atomic<uint32_t> peerSilentMs{0};
    // Milliseconds since `startTime` when the answer was applied (the joiner's local one, the
    // host's remote one), or -1 before: set-up must reach Connected within a limit of it.
    std::atomic<int64_t> answerAppliedMs{-1};
    std::atomic<bool> running{false};
    std::atomic<bool> hasStarted{false};
    std::atomic<bool> hasStopped{false};
    // Written by start() before any thread of the call exists, so the threads read it freely.
    Clock::time_point startTime;
    uint16_t nextSequence = 0;

private:
    CallSession(CallRole sessionRole, CallStatus& callStatus);
    // Send thread: false (and the call lost) when the microphone is not 48 kHz.
    bool openMicrophone();
    void runSendThread();
    void runWatchThread();
    // Watch thread: a state change into the trace, with why a call was lost.
    void traceState(CallState state);
    // On the watch thread: the call is lost, so it ends here and now, while the window still
    // shows why. The link closes (the peer is told, audio stops); stop() does the rest.
    void closeLostLink();
    // In stop(): stops the device's callbacks and hands it to retireWork to close.
    template <typename Stream>
    void retireStream(std::unique_ptr<Stream>& stream);

    // pause()'s wait, shared by the watch and resume threads: it holds the mutex only to
    // start waiting.
    std::mutex pauseMutex_;
    std::condition_variable_any pauseWake_;
};

}  // namespace duetline
