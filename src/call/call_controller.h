#pragma once
// The one object through which the user interface starts, watches and ends calls. All
// operations run on the user-interface thread; worker threads report only through `status`.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "call/call_state.h"
#include "call/call_status.h"
#include "config/app_config.h"

namespace duetline {

class CallSession;

class CallController {
public:
    // Starts readying the peer link's machinery in the background.
    CallController();
    ~CallController();
    CallController(const CallController&) = delete;
    CallController& operator=(const CallController&) = delete;

    // "Host call" passes true and "0.0.0.0"; "Join" passes false and the typed address.
    void startCall(bool hosting, const std::string& address);
    void endCall();
    void setMuted(bool muted);
    std::string peerAddress() const;
    // Called once after the frame loop: stops and drops any call.
    void shutdown();

    // Read directly by the panels.
    AppConfig config;
    CallStatus status;
    std::unique_ptr<CallSession> session;
    CallRole role = CallRole::Host;
    bool inCall = false;
    std::array<char, 128> addressInput{};
    std::string peerLabel;
    std::chrono::steady_clock::time_point connectedAt{};
    bool timerStarted = false;

private:
    void dropSession();

    // Readies the peer link's machinery (libraries, certificate) while the user is still
    // reading the window, so the first call starts as fast as later ones.
    std::thread warmUp;
};

}  // namespace duetline
