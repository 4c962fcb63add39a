#pragma once
// Everything that belongs to one call: its role, a copy of the settings, the devices, the
// encoder, the peer link, the signaling endpoint and the threads that drive them. Created,
// started, stopped and destroyed on the user-interface thread; reports only through `status`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio_encoder.h"
#include "call/call_state.h"
#include "call/call_status.h"
#include "config/app_config.h"

namespace duetline {

class CallSession {
public:
    using Clock = std::chrono::steady_clock;

    static std::unique_ptr<CallSession> createHost(uint16_t port, const AppConfig& config,
                                                   CallStatus& status);
    // Empty (with "opus encoder initialization failed" in the status) when Opus refuses.
    static std::unique_ptr<CallSession> createJoiner(const std::string& address,
                                                     const AppConfig& config, CallStatus& status);

    CallSession(const CallSession&) = delete;
    CallSession& operator=(const CallSession&) = delete;
    // A started session must have been stopped first.
    ~CallSession();

    // Each acts once; later calls do nothing.
    void start();
    void stop();

    void setMuted(bool muted);
    std::string peerAddress() const;

    // Milliseconds since `startTime`, truncated to 32 bits: packet timestamps and the host's
    // playback clock.
    uint32_t elapsedMs() const;

    // The procedures and the send loop work on these directly.
    const CallRole role;
    CallStatus* const status;
    uint16_t port = 0;
    std::string hostAddress;
    AppConfig config;
    std::optional<AudioEncoder> encoder;
    std::thread procedureThread;
    std::thread sendThread;
    std::atomic<bool> running{false};
    std::atomic<bool> hasStarted{false};
    std::atomic<bool> hasStopped{false};
    // Written by start() before any thread of the call exists, so the threads read it freely.
    Clock::time_point startTime;
    uint16_t nextSequence = 0;

private:
    CallSession(CallRole sessionRole, CallStatus& callStatus);
};

}  // namespace duetline
