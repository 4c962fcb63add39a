#pragma once
// The one object through which the user interface starts, watches and ends calls. All
// operations run on the user-interface thread; worker threads report only through `status`.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/call_quality.h"
#include "call/call_state.h"
#include "call/call_status.h"
#include "call/call_timer.h"
#include "call/link_closer.h"
#include "call/warm_up_signal.h"
#include "config/app_config.h"
#include "signaling/host_address.h"

namespace duetline {

class CallSession;

inline constexpr char kNotACallCodeText[] = "a call code is six digits";

class CallController {
public:
    // Starts readying the peer link's machinery in the background.
    CallController();
    ~CallController();
    CallController(const CallController&) = delete;
    CallController& operator=(const CallController&) = delete;

    // "Host call" passes true and "0.0.0.0"; "Join" passes false, the typed address, whose
    // surrounding spaces are ignored, and the typed call code ("" for none). An address that
    // cannot be valid, or a code that is not six digits, starts no call: the idle panel
    // stays, with kNotAnAddressText or kNotACallCodeText as the error.
    void startCall(bool hosting, const std::string& address, const std::string& callCode = {});
    void endCall();
    void setMuted(bool muted);
    std::string peerAddress() const;
    // The host's "address:port" texts for joiners (see joinAddressesFor); empty until the
    // signaling endpoint listens. Listed once per call, on first use after that.
    const std::vector<std::string>& joinAddresses();
    // Called once after the frame loop: stops and drops any call.
    void shutdown();
    // A call is under way (from "Host call" or "Join" until "End call"), whatever its state.
    bool hasSession() const { return session_ != nullptr; }
    // The call under way, or null; for the tests' view of what was started.
    const CallSession* session() const { return session_.get(); }

    // Read directly by the panels.
    AppConfig config;
    CallStatus status;
    CallRole role = CallRole::Host;
    bool inCall = false;
    // Room for the longest address there can be, one character more (so a full field is
    // always too long to be an address) and the terminating zero byte.
    std::array<char, kMaxHostAddressChars + 2> addressInput{};
    // The joiner's call code field: six digits, with room for spaces typed between them.
    std::array<char, 16> callCodeInput{};
    std::string peerLabel;
    // The in-call panel's elapsed time, reset for every call.
    CallTimer timer;
    // The in-call panel's quality line, sampled by it every frame.
    CallQuality quality;

private:
    void dropSession();

    std::unique_ptr<CallSession> session_;
    std::optional<std::vector<std::string>> joinAddressList_;
    const std::vector<std::string> noJoinAddresses_;
    // Ended calls' links finish closing here, so "End call" does not wait for them. Declared
    // before the warm-up so that it outlives nothing it serves.
    LinkCloser linkCloser_;

    // Readies the peer link's machinery (libraries, certificate) while the user is still
    // reading the window, so the first call starts as fast as later ones. A call started
    // meanwhile waits for it through `warmUpDone_`, a wait that "End call" cuts short.
    WarmUpSignal warmUpDone_;
    std::thread warmUp_;
};

}  // namespace duetline
