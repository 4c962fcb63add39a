#pragma once
// The first steps both set-up procedures share: create the session's peer link from its
// settings, install the callbacks that report to the call's status, make the link's waits end
// when the session is stopped, and publish the link.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "call/call_status.h"
#include "peer/peer_link.h"

namespace duetline {

class CallSession;

// What a call's link reports to its status: open is Connected, a close is a lost call (before
// it ever connected: a set-up failure, `notEstablished()` saying why), a peer that fails its
// certificate check a set-up failure. Every change goes through changeState.
PeerLinkCallbacks callLinkCallbacks(
    CallStatus& status, std::function<std::string()> notEstablished,
    std::function<void(const uint8_t* data, size_t size)> onMessage);

// False (after reporting "peer initialization failed: <why>") when the link cannot be created, and
// (without a report) when the session is already being stopped.
// `onMessage` may be empty: the joiner ignores what arrives.
bool createCallLink(CallSession& session,
                    std::function<void(const uint8_t* data, size_t size)> onMessage);

// The design's text first, so whatever reads it still finds it; then ": " and why, when known.
std::string withReason(const char* text, const std::string& reason);

// "connection not established", with why when the session knows (CallSession::unreachable).
std::string notEstablishedText(const CallSession& session);

}  // namespace duetline
