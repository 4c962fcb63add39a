#include "call/call_session.h"

#include <algorithm>
#include <utility>

#include "audio/audio_device.h"
#include "audio/audio_format.h"
#include "audio/send_loop.h"
#include "audio/thread_priority.h"
#include "call/call_link.h"
#include "call/check_words.h"
#include "call/contract_check.h"
#include "call/host_procedure.h"
#include "call/join_procedure.h"
#include "call/link_closer.h"
#include "call/resume_procedure.h"
#include "call/send_backlog.h"
#include "call/standby_link.h"
#include "peer/dtls_certificate.h"

namespace duetline {

namespace {

// Playback asks for short callbacks, so each one plays the newest audio there is.
constexpr int32_t kPlaybackPeriodFrames = 128;
// Capture callbacks of a size that divides the 960-sample frame. The sound server hands capture
// audio over in fragments of its own (20 ms here); cut into 128-sample callbacks (7.5 a frame),
// every other frame waited for its last 64 samples until the next fragment, 20 ms on, and
// frames left in pairs (departures within 20 +- 3 ms of each other: 81-95 % at 128, 99.7 % at
// 160, 240 and 480).
constexpr int32_t kCapturePeriodFrames = 240;
static_assert(kFrameSamplesPerChannel % kCapturePeriodFrames == 0,
              "a capture callback must never straddle two frames");

// A live peer is heard every 20-40 ms: the joiner sends a message every 20 ms, muted or not,
// and the host's transport acknowledges them. Past this much silence the window says the
// connection is interrupted; the call goes on.
constexpr uint32_t kInterruptedAfterMs = 1000;
// Past this it is lost. A cut network that comes back within 6 s is heard again by 7.0-7.3 s,
// when the transport's retransmission (sent 1, 3 and 7 s into the silence) gets through, so the
// call survives it; a crashed or vanished peer is still reported within 9 s.
constexpr uint32_t kPeerSilenceLimitMs = 8500;
// A set-up that has applied its answer and is not Connected after this will not connect. ICE
// across routers takes well under a second once a path exists; with the signaling and the
// gathering before the answer, a call that cannot connect still ends within 10 s of Join.
constexpr int64_t kConnectLimitMs = 9000;
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
// A peer in a call is heard from every 20-40 ms (audio, or the acknowledgements of what this
// side sends); one quiet for longer is taken to be out of reach, not worth waiting for.
constexpr uint32_t kQuietPeerMs = 250;

}  // namespace

CallSession::CallSession(CallRole sessionRole, CallStatus& callStatus)
    : role_(sessionRole),
      trace_(CallTrace::fromEnvironment(sessionRole)),
      status_(&callStatus),
      playbackAdapter_(&callStatus.playout, &callStatus.receivedLevel) {}

CallSession::~CallSession() {
    DUETLINE_CHECK(!hasStarted_.load() || hasStopped_.load(),
                   "a started CallSession is destroyed without stop()");
    // Its threads would otherwise be destroyed joinable, which ends the process.
    if (hasStarted_.load() && !hasStopped_.load()) {
        stop();
    }
}

std::unique_ptr<CallSession> CallSession::createHost(uint16_t port, const AppConfig& config,
                                                     CallStatus& status) {
    std::unique_ptr<CallSession> session(new CallSession(CallRole::Host, status));
    session->port_ = port;
    session->config_ = config;
    CallSession* self = session.get();
    session->playbackAdapter_.setClock([self] { return self->elapsedMs(); });
    session->startTime_ = Clock::now();
    return session;
}

std::unique_ptr<CallSession> CallSession::createJoiner(const std::string& address,
                                                       const AppConfig& config, CallStatus& status,
                                                       const std::string& callCode) {
    std::unique_ptr<CallSession> session(new CallSession(CallRole::Joiner, status));
    session->hostAddress_ = address;
    session->typedCallCode_ = callCode;
    session->config_ = config;
    session->encoder_ = AudioEncoder::create(kSampleRateHz, static_cast<int32_t>(kChannelCount),
                                             config.opus_bitrate);
    if (!session->encoder_) {
        status.errorText.store("opus encoder initialization failed");
        return nullptr;
    }
    session->startTime_ = Clock::now();
    return session;
}

void CallSession::start() {
    DUETLINE_CHECK(!hasStarted_.load(), "CallSession::start() called a second time");
    if (hasStarted_.exchange(true)) {
        return;
    }
    startTime_ = Clock::now();
    // The call's threads open its devices, and opening one puts the sound server settings in
    // the environment when they are missing: done here first, before any of them runs.
    AudioDevice::prepareEnvironment();
    trace_.step(role_ == CallRole::Host ? "Host call" : "Join",
                role_ == CallRole::Host ? std::string_view{} : std::string_view(hostAddress_));
    changeState(status_->state, CallState::Signaling);
    if (role_ == CallRole::Host) {
        // The speaker opens once a joiner is connected (the supervisor): a playback stream
        // open while nobody is there costs the sound server about 3 % of a core for mixing
        // silence.
        procedureThread_ = std::thread([this] {
            // The link's own threads, started from here, inherit the priority.
            raiseThreadPriority(ThreadPriority::Call);
            runHostProcedure(*this);
            procedureReturned();
        });
        watching_.exchange(true);
        supervisorThread_ = std::thread(&CallSession::runSupervisor, this);
        return;
    }
    running_.exchange(true);
    sendThread_ = std::thread(&CallSession::runSendThread, this);
    procedureThread_ = std::thread([this] {
        raiseThreadPriority(ThreadPriority::Call);
        runJoinProcedure(*this);
        procedureReturned();
    });
    watching_.exchange(true);
    supervisorThread_ = std::thread(&CallSession::runSupervisor, this);
}

void CallSession::LinkCancel::operator()() const noexcept {
    if (status->state.load() == CallState::Connected) {
        const std::optional<uint32_t> silentMs = link->millisecondsSinceReceived();
        if (silentMs && *silentMs < kQuietPeerMs) {
            return;
        }
    }
    link->cancel();
}

namespace {

// The words both people compare by voice, from the certificate this process presents and the
// one its peer proved. False while there is no proven peer yet.
bool showCheckWords(CallSession& session) {
    std::string peerCertificate;
    if (const std::shared_ptr<LinkPort> link = session.link()) {
        peerCertificate = link->peerCertificate();
    }
    const std::string own = processDtlsCertificate().sha256Fingerprint;
    const std::string peer = certificateFingerprint(peerCertificate);
    if (own.empty() || peer.empty()) {
        return false;
    }
    const std::string words =
        session.role() == CallRole::Host ? checkWords(own, peer) : checkWords(peer, own);
    if (words.empty()) {
        return false;
    }
    session.status().checkWords.store(words);
    return true;
}

}  // namespace

void CallSession::runSupervisor() {
    // The resume's link threads, started from here, inherit the priority.
    raiseThreadPriority(ThreadPriority::Call);
    WatchState watch;
    ResumeProcedure resume(*this);
    Clock::time_point nextLook = Clock::now() + kWatchPeriod;
    std::chrono::milliseconds wait = kWatchPeriod;
    while (watching_.load()) {
        if (!pause(wait)) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextLook) {
            nextLook = now + kWatchPeriod;
            if (!watchStep(watch)) {
                // The call is over: links a resume replaced need no grace any more.
                closeReplacedLinks(true);
                return;
            }
        }
        const auto untilLook =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextLook - Clock::now());
        wait = std::clamp(resume.step(), std::chrono::milliseconds(1),
                          std::max(untilLook, std::chrono::milliseconds(1)));
    }
}

bool CallSession::watchStep(WatchState& watch) {
    const CallState state = status_->state.load();
    if (state != watch.traced) {
        watch.traced = state;
        traceState(state);
    }
    if (state == CallState::CallLost) {
        // Lost by any path (silence, the link's own report, a failed set-up): nothing of the
        // call may go on under "Call lost".
        status_->interruptedMs.exchange(0);
        closeLostLink();
        return false;
    }
    if (state == CallState::Connecting) {
        const int64_t nowMs = static_cast<int64_t>(elapsedMs());
        if (watch.connectingSinceMs < 0) {
            watch.connectingSinceMs = nowMs;
        }
        // From the answer when it is known: the joiner's gathering may precede it.
        const int64_t appliedMs = answerAppliedMs_.load();
        const int64_t sinceMs = appliedMs >= 0 ? appliedMs : watch.connectingSinceMs;
        if (nowMs - sinceMs > kConnectLimitMs) {
            reportSetupFailure(*status_, notEstablishedText(*this));
        }
        return true;
    }
    if (state == CallState::Connected && !watch.checkWordsShown) {
        watch.checkWordsShown = showCheckWords(*this);
    }
    if (state == CallState::Connected && role_ == CallRole::Host && !playbackTried_) {
        // Without a playback device the call still goes on; it just plays nothing.
        playbackTried_ = true;
        playbackDevice_ = PlaybackStream::open(&playbackAdapter_, kPlaybackPeriodFrames,
                                               config_.playback_device, &status_->speakerLost);
    }
    const std::shared_ptr<LinkPort> link = publishedLink_.load();
    if (state != CallState::Connected || link == nullptr) {
        return true;
    }
    if (role_ == CallRole::Joiner) {
        status_->bytesQueued.exchange(link->bufferedAmount());
    }
    const std::optional<uint32_t> silentMs = link->millisecondsSinceReceived();
    peerSilentMs_.exchange(silentMs.value_or(0));
    if (silentMs && *silentMs > kPeerSilenceLimitMs) {
        reportLinkLost(*status_);
    } else {
        const uint32_t shown = silentMs && *silentMs >= kInterruptedAfterMs ? *silentMs : 0;
        status_->interruptedMs.exchange(shown);
    }
    return true;
}

void CallSession::traceState(CallState state) {
    if (!trace_.enabled()) {
        return;
    }
    if (state != CallState::CallLost) {
        trace_.step(callStateText(state));
        return;
    }
    trace_.step(callStateText(state), status_->errorText.load());
    if (const std::shared_ptr<LinkPort> link = publishedLink_.load()) {
        if (const std::string error = link->lastError(); !error.empty()) {
            trace_.step("the link's last error", error);
        }
    }
}

void CallSession::closeLostLink() {
    // Taken out of use at once: the send loop, the host's answer handler and the window find
    // no link from here on, and a switch to a standby link, which swaps only the link it
    // replaces, can no longer happen.
    {
        const std::shared_ptr<LinkPort> link = publishedLink_.exchange(nullptr);
        if (link == nullptr) {
            return;
        }
        // Every wait of a set-up still running ends now, as failed.
        link->cancel();
    }  // this reference goes before the link is closed, which waits for the last but its own
    // The procedure uses `peerLink_` itself until its cancelled wait returns, so the link is
    // closed by whichever of the two comes last: here, or the procedure thread as it returns.
    lostLinkPending_.store(true);
    if (procedureDone_.load()) {
        closePendingLostLink();
    }
}

void CallSession::procedureReturned() {
    procedureDone_.store(true);
    closePendingLostLink();
}

void CallSession::closePendingLostLink() {
    // Both flags are sequentially consistent: of the supervisor (pending, then done?) and the
    // procedure (done, then pending?), at least one sees the other's, and the exchange lets only
    // one of them close. Once stop() has asked, it closes the link off the user's thread instead.
    if (!lostLinkPending_.exchange(false) || ending_.stop_requested()) {
        return;
    }
    // A reader may still be inside a call on it (the send loop, until the end of its frame).
    closeOnceUnused(peerLink_);
}

// Opening a device waits for the sound server (5 ms here, up to 65 ms through ALSA), so it is
// done here rather than on the user-interface thread; the loop sends silence until the
// microphone delivers.
bool CallSession::openMicrophone() {
    auto capture = CaptureStream::open(&captureRing_, kCapturePeriodFrames, config_.capture_device,
                                       &status_->microphoneLost);
    if (capture && capture->sampleRate != kSampleRateHz) {
        reportSetupFailure(*status_, "capture device is not 48 kHz");
        return false;  // the stream closes as `capture` goes out of scope
    }
    if (capture) {
        captureDevice_ = std::move(capture->stream);
    }
    return true;
}

void CallSession::runSendThread() {
    if (!openMicrophone()) {
        return;
    }
    SendBacklog backlog;
    SendLoopContext context{running_,
                            startTime_,
                            nextSequence_,
                            encoder_ ? &*encoder_ : nullptr,
                            captureRing_,
                            status_->muted,
                            status_->micLevel,
                            [this, &backlog](const uint8_t* data, size_t size) {
                                // Past the limit the frame is dropped, as if lost: the peer
                                // conceals it, and hears what follows in time.
                                if (!backlog.admits(peerSilentMs_.load(), elapsedMs())) {
                                    return false;
                                }
                                // Held for the send: no link is closed while another
                                // thread holds it, and this reference is never the last.
                                const std::shared_ptr<LinkPort> link = publishedLink_.tryLoad();
                                const bool sent = link != nullptr && link->send(data, size);
                                if (sent) {
                                    status_->bytesSent.fetch_add(size);
                                }
                                return sent;
                            }};
    runSendLoop(context);
}

void CallSession::stop() {
    const auto self = std::this_thread::get_id();
    DUETLINE_CHECK(self != procedureThread_.get_id() && self != sendThread_.get_id() &&
                       self != supervisorThread_.get_id(),
                   "CallSession::stop() called from one of the call's own threads, which it joins");
    if (hasStopped_.exchange(true)) {
        return;
    }
    running_.exchange(false);
    watching_.exchange(false);
    // Wakes every wait of the set-up now: the signaling connect, the offer and the answer's
    // write (the client drops its socket), the link's promises and gathering (through
    // linkCancel_), and the supervisor's pause(). Without this the joins below would
    // sit out waits of up to 10 s on the user-interface thread.
    ending_.request_stop();
    // The threads end before anything they use is closed.
    if (sendThread_.joinable()) {
        sendThread_.join();
    }
    if (supervisorThread_.joinable()) {
        supervisorThread_.join();
    }
    if (procedureThread_.joinable()) {
        procedureThread_.join();
    }
    // The endpoint's I/O thread applies answers to the link, so it ends before the link closes.
    signalingServer_.reset();
    retireStream(captureDevice_);
    if (signalingClient_) {
        signalingClient_->close();
    }
    linkCancel_.reset();
    publishedLink_.exchange(nullptr);
    if (peerLink_ && linkCloser_) {
        // Nothing of this session is reached from the link after this.
        peerLink_->detachCallbacks();
        linkCloser_(std::move(peerLink_));
    } else if (peerLink_) {
        closeOnceUnused(peerLink_);
    }
    closeReplacedLinks(true);
    retireStream(playbackDevice_);
    signalingClient_.reset();
    peerLink_.reset();
    changeState(status_->state, CallState::Ended);
    trace_.step("ended");
}

template <typename Stream>
void CallSession::retireStream(std::unique_ptr<Stream>& stream) {
    if (!stream) {
        return;
    }
    // At once: nothing of this session is touched by the device after this. Closing it can
    // wait for the sound server (a microphone that stopped delivering holds it for as long), so
    // that is left to the closer's thread, where the stream is destroyed with the task.
    stream->stopCallbacks();
    if (workCloser_) {
        workCloser_([held = std::shared_ptr<Stream>(std::move(stream))] {});
    }
    stream.reset();
}

void CallSession::setClosers(std::function<void(std::shared_ptr<LinkPort>)> links,
                             std::function<void(std::function<void()>)> work) {
    linkCloser_ = std::move(links);
    workCloser_ = std::move(work);
}

bool CallSession::publishLink(std::unique_ptr<LinkPort> made) {
    peerLink_ = std::move(made);
    // Runs at once, here, when stop() has asked already; otherwise on stop()'s thread.
    linkCancel_.emplace(ending_.get_token(), LinkCancel{peerLink_.get(), status_});
    // From here the send loop, the supervisor and peerAddress() may use the link.
    publishedLink_.exchange(peerLink_);
    return !ending_.stop_requested();
}

bool CallSession::switchLink(const std::shared_ptr<LinkPort>& fresh) {
    if (!fresh || status_->state.load() != CallState::Connected || ending_.stop_requested()) {
        return false;
    }
    std::shared_ptr<LinkPort> expected = peerLink_;
    if (!expected || !publishedLink_.replace(expected, fresh)) {
        return false;
    }
    std::shared_ptr<LinkPort> old = std::exchange(peerLink_, fresh);
    linkCancel_.emplace(ending_.get_token(), LinkCancel{peerLink_.get(), status_});
    status_->interruptedMs.exchange(0);
    peerSilentMs_.exchange(0);  // the fresh link has just been heard
    // One producer at a time for the playback adapter: the old link's last message has been
    // filed before the first of the new one is.
    old->detachCallbacks();
    // A send that took the old link before the switch still holds it: it is closed later,
    // and only once nobody holds it.
    replacedLinks_.push_back(ReplacedLink{Clock::now(), std::move(old)});
    return true;
}

void CallSession::closeReplacedLinks(bool all) {
    // The peer switches a moment later than this side (its channel opens once this one's
    // has): closed at once, the old link would tell that peer "closed" while it is still the
    // peer's call link, and the peer would report the call lost.
    constexpr auto kGrace = std::chrono::seconds(3);
    const auto now = Clock::now();
    std::erase_if(replacedLinks_, [&](ReplacedLink& replaced) {
        if (!all && now - replaced.at < kGrace) {
            return false;
        }
        retireLink(std::move(replaced.link));
        return true;
    });
}

void CallSession::retireLink(std::shared_ptr<LinkPort> link) {
    if (linkCloser_) {
        linkCloser_(std::move(link));
    } else {
        closeOnceUnused(link);
    }
}

bool CallSession::waitForWarmUp() const {
    return warmUp_ == nullptr || warmUp_->wait(ending_.get_token());
}

void CallSession::markAnswerApplied() {
    int64_t unset = -1;
    answerAppliedMs_.compare_exchange_strong(unset, static_cast<int64_t>(elapsedMs()));
}

SignalingServer* CallSession::keepEndpoint(std::unique_ptr<SignalingServer> endpoint) {
    signalingServer_ = std::move(endpoint);
    return signalingServer_.get();
}

SignalingClient& CallSession::keepClient(std::unique_ptr<SignalingClient> client) {
    std::unique_ptr<SignalingClient> old = std::exchange(signalingClient_, std::move(client));
    if (old) {
        old->close();
    }
    return *signalingClient_;
}

void CallSession::setMuted(bool muted) {
    if (!hasStopped_.load()) {
        status_->muted.exchange(muted);
    }
}

std::string CallSession::peerAddress() const {
    // The procedure thread may still be storing `peerLink_`; the published link is only set
    // once the link is complete.
    const std::shared_ptr<LinkPort> link = publishedLink_.load();
    return link != nullptr ? link->remoteAddress() : std::string();
}

bool CallSession::pause(std::chrono::milliseconds period) {
    const std::stop_token stopping = ending_.get_token();
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseWake_.wait_for(lock, stopping, period, [] { return false; });
    return !stopping.stop_requested();
}

uint32_t CallSession::elapsedMs() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime_);
    return static_cast<uint32_t>(elapsed.count());
}

}  // namespace duetline
