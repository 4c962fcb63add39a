#pragma once
// What a call needs of its peer link, as an interface the call owns: the session, the set-up
// procedures, the resume's standby and the closer reach the link only through it, so the call's
// rules (its states, the link switch, the standby, the closing) can be tested against a fake in
// milliseconds. Each operation means what PeerLink's does (peer/peer_link.h); the real link is
// wrapped by createPeerLinkPort.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "peer/peer_link.h"

namespace duetline {

class LinkPort {
public:
    virtual ~LinkPort() = default;

    virtual void setCallbacks(PeerLinkCallbacks callbacks) = 0;
    virtual bool openAudioChannel() = 0;
    virtual std::optional<std::string> createOffer() = 0;
    virtual std::optional<std::string> createAnswer() = 0;
    virtual bool applyOffer(const std::string& sdp) = 0;
    virtual bool applyAnswer(const std::string& sdp) = 0;
    // The send loop's: takes no lock.
    virtual bool send(const uint8_t* data, size_t size) = 0;
    virtual uint64_t bufferedAmount() const = 0;
    virtual std::optional<uint32_t> millisecondsSinceReceived() const = 0;
    virtual std::string peerCertificate() const = 0;
    virtual std::string lastError() const = 0;
    virtual std::string remoteAddress() const = 0;
    virtual void close() = 0;
    virtual void detachCallbacks() = 0;
    virtual void cancel() = 0;
};

// Makes a call's link from its settings; empty, with `failure` (may be null) saying why, when
// it cannot.
using LinkFactory =
    std::function<std::unique_ptr<LinkPort>(const AppConfig& config, std::string* failure)>;

// The real link: a PeerLink (WebRTC through GStreamer).
std::unique_ptr<LinkPort> createPeerLinkPort(const AppConfig& config, std::string* failure);

}  // namespace duetline
