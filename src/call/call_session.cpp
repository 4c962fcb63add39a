#include "call/call_session.h"

#include "audio/thread_priority.h"

#include "audio/send_loop.h"
#include "call/host_procedure.h"
#include "call/join_procedure.h"

namespace duetline {

namespace {

constexpr int32_t kSampleRate = 48000;
constexpr int32_t kChannels = 2;
constexpr int32_t kDevicePeriodFrames = 128;

// A live peer is never this quiet: the joiner sends a message every 20 ms, muted or not, and
// the host's transport acknowledges them. A crashed peer or a cut network would otherwise
// show "Connected" until the ICE keepalives fail, some 45 s later; a network that only
// stalls for a couple of seconds stays well inside the limit.
constexpr uint32_t kPeerSilenceLimitMs = 5000;
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);
// A peer in a call is heard from every 20-40 ms (audio, or the acknowledgements of what this
// side sends); one quiet for longer is taken to be out of reach, not worth waiting for.
constexpr uint32_t kQuietPeerMs = 250;

}  // namespace

CallSession::CallSession(CallRole sessionRole, CallStatus& callStatus)
    : role(sessionRole), status(&callStatus), playbackAdapter(&callStatus) {}

CallSession::~CallSession() = default;

std::unique_ptr<CallSession> CallSession::createHost(uint16_t port, const AppConfig& config,
                                                     CallStatus& status) {
    std::unique_ptr<CallSession> session(new CallSession(CallRole::Host, status));
    session->port = port;
    session->config = config;
    CallSession* self = session.get();
    session->playbackAdapter.setClock([self] { return self->elapsedMs(); });
    session->startTime = Clock::now();
    return session;
}

std::unique_ptr<CallSession> CallSession::createJoiner(const std::string& address,
                                                       const AppConfig& config,
                                                       CallStatus& status) {
    std::unique_ptr<CallSession> session(new CallSession(CallRole::Joiner, status));
    session->hostAddress = address;
    session->config = config;
    session->encoder = AudioEncoder::create(kSampleRate, kChannels, config.opus_bitrate);
    if (!session->encoder) {
        status.errorText.store("opus encoder initialization failed");
        return nullptr;
    }
    session->startTime = Clock::now();
    return session;
}

void CallSession::start() {
    if (hasStarted.exchange(true)) {
        return;
    }
    startTime = Clock::now();
    status->state.exchange(CallState::Signaling);
    if (role == CallRole::Host) {
        // Without a playback device the call still connects; it just plays nothing.
        playbackDevice = PlaybackStream::open(&playbackAdapter, kDevicePeriodFrames);
        procedureThread = std::thread([this] {
            // The link's own threads, started from here, inherit the priority.
            raiseThreadPriority(ThreadPriority::Call);
            runHostProcedure(*this);
        });
        watching.exchange(true);
        watchThread = std::thread(&CallSession::runWatchThread, this);
        return;
    }
    auto capture = CaptureStream::open(&captureRing, kDevicePeriodFrames);
    if (capture && capture->sampleRate != kSampleRate) {
        reportSetupFailure(*status, "capture device is not 48 kHz");
        return;  // the stream closes as `capture` goes out of scope
    }
    if (capture) {
        captureDevice = std::move(capture->stream);
    }
    running.exchange(true);
    sendThread = std::thread(&CallSession::runSendThread, this);
    procedureThread = std::thread([this] {
        raiseThreadPriority(ThreadPriority::Call);
        runJoinProcedure(*this);
    });
    watching.exchange(true);
    watchThread = std::thread(&CallSession::runWatchThread, this);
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

void CallSession::runWatchThread() {
    const std::stop_token stopping = ending.get_token();
    while (watching.load()) {
        {
            // Returns early, and at once, when stop() asks.
            std::unique_lock<std::mutex> lock(watchMutex_);
            watchPause_.wait_for(lock, stopping, kWatchPeriod, [] { return false; });
        }
        if (stopping.stop_requested()) {
            return;
        }
        if (status->state.load() != CallState::Connected) {
            continue;
        }
        PeerLink* link = publishedPeerLink.load();
        if (link == nullptr) {
            continue;
        }
        const std::optional<uint32_t> silentMs = link->millisecondsSinceReceived();
        if (silentMs && *silentMs > kPeerSilenceLimitMs) {
            reportLinkLost(*status);
        }
    }
}

void CallSession::runSendThread() {
    SendLoopContext context{running,
                            startTime,
                            nextSequence,
                            encoder ? &*encoder : nullptr,
                            captureRing,
                            *status,
                            [this](const uint8_t* data, size_t size) {
                                PeerLink* link = publishedPeerLink.load();
                                return link != nullptr && link->send(data, size);
                            }};
    runSendLoop(context);
}

void CallSession::stop() {
    if (hasStopped.exchange(true)) {
        return;
    }
    running.exchange(false);
    watching.exchange(false);
    // Wakes every wait of the set-up now: the signaling connect, the offer and the answer's
    // write (the client drops its socket), the link's promises and gathering (through
    // linkCancel), and the watch thread's pause. Without this the joins below would sit out
    // waits of up to 10 s on the user-interface thread.
    ending.request_stop();
    // The threads end before anything they use is closed.
    if (sendThread.joinable()) {
        sendThread.join();
    }
    if (watchThread.joinable()) {
        watchThread.join();
    }
    if (procedureThread.joinable()) {
        procedureThread.join();
    }
    // The endpoint's I/O thread applies answers to the link, so it ends before the link closes.
    signalingServer.reset();
    captureDevice.reset();
    if (signalingClient) {
        signalingClient->close();
    }
    linkCancel.reset();
    if (peerLink) {
        peerLink->close();
    }
    playbackDevice.reset();
    signalingClient.reset();
    peerLink.reset();
    publishedPeerLink.exchange(nullptr);
    status->state.exchange(CallState::Ended);
}

void CallSession::setMuted(bool muted) {
    if (!hasStopped.load()) {
        status->muted.exchange(muted);
    }
}

std::string CallSession::peerAddress() const {
    // The procedure thread may still be storing `peerLink`; the published pointer is only
    // set once the link is complete.
    const PeerLink* link = publishedPeerLink.load();
    return link != nullptr ? link->remoteAddress() : std::string();
}

uint32_t CallSession::elapsedMs() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime);
    return static_cast<uint32_t>(elapsed.count());
}

}  // namespace duetline
