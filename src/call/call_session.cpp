#include "call/call_session.h"

namespace duetline {

namespace {

constexpr int32_t kSampleRate = 48000;
constexpr int32_t kChannels = 2;
constexpr auto kFramePeriod = std::chrono::milliseconds(20);

void runHostProcedure(CallSession&) {}

void runJoinProcedure(CallSession&) {}

void runSendLoop(CallSession& session) {
    auto deadline = CallSession::Clock::now();
    while (session.running.load()) {
        deadline += kFramePeriod;
        std::this_thread::sleep_until(deadline);
    }
}

}  // namespace

CallSession::CallSession(CallRole sessionRole, CallStatus& callStatus)
    : role(sessionRole), status(&callStatus) {}

CallSession::~CallSession() = default;

std::unique_ptr<CallSession> CallSession::createHost(uint16_t port, const AppConfig& config,
                                                     CallStatus& status) {
    std::unique_ptr<CallSession> session(new CallSession(CallRole::Host, status));
    session->port = port;
    session->config = config;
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
        procedureThread = std::thread(runHostProcedure, std::ref(*this));
        return;
    }
    running.exchange(true);
    sendThread = std::thread(runSendLoop, std::ref(*this));
    procedureThread = std::thread(runJoinProcedure, std::ref(*this));
}

void CallSession::stop() {
    if (hasStopped.exchange(true)) {
        return;
    }
    running.exchange(false);
    // Both threads end before anything they use is closed.
    if (sendThread.joinable()) {
        sendThread.join();
    }
    if (procedureThread.joinable()) {
        procedureThread.join();
    }
    status->state.exchange(CallState::Ended);
}

void CallSession::setMuted(bool muted) {
    if (!hasStopped.load()) {
        status->muted.exchange(muted);
    }
}

std::string CallSession::peerAddress() const {
    return {};
}

uint32_t CallSession::elapsedMs() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime);
    return static_cast<uint32_t>(elapsed.count());
}

}  // namespace duetline
