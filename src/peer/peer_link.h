#pragma once
// One WebRTC peer connection (GStreamer's webrtcbin) carrying the call's "audio" data channel:
// complete offers and answers without trickle, binary messages, and the three events its owner
// needs. Created on the heap; callbacks never outlive close().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.h"

namespace duetline {

// All three run on webrtcbin's own thread with its lock held: they must return quickly and
// must not call back into the link (no send, close or destruction from inside them).
struct PeerLinkCallbacks {
    std::function<void()> onOpen;
    // The bytes are valid only during the call.
    std::function<void(const uint8_t* data, size_t size)> onMessage;
    // The channel closed, or the connection failed or was lost; reported once.
    std::function<void()> onClosed;
    // The certificate the peer presented in the DTLS handshake is not the one its description
    // announced: reported once, instead of onOpen and just before onClosed. Nothing the peer
    // sends is delivered and send() refuses.
    std::function<void()> onPeerRejected;
};

class PeerLink {
public:
    // Loads GStreamer and its plugins and makes the DTLS certificates, with a throwaway link
    // that sends nothing, once per process (200-400 ms the first time, nothing later): call it
    // at start-up on a thread of its own so the first call does not wait. create() calls it.
    static void prepare();

    // Empty on a malformed STUN or TURN URL, TURN without credentials, or a GStreamer failure.
    static std::unique_ptr<PeerLink> create(const AppConfig& config,
                                            std::string* failure = nullptr);

    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;
    ~PeerLink();

    // Before openAudioChannel or applyOffer.
    void setCallbacks(PeerLinkCallbacks callbacks);

    // Offerer, before createOffer; a second call keeps the first channel.
    bool openAudioChannel();

    // The complete local description, after at most 500 ms of candidate gathering.
    std::optional<std::string> createOffer();
    std::optional<std::string> createAnswer();

    // False for text that is empty, does not parse or has no m=application section, and when
    // webrtcbin refuses the description (an answer after the first one).
    bool applyOffer(const std::string& sdp);
    bool applyAnswer(const std::string& sdp);

    // One binary message; false unless the channel is open and the peer has proven the
    // certificate its description announced. Takes no lock of the link's own.
    bool send(const uint8_t* data, size_t size);

    // Bytes handed to send() and not yet passed on to the transport. 0 without an open channel.
    uint64_t bufferedAmount() const;

    // Milliseconds since the transport last delivered anything from the peer (data, or the
    // acknowledgements of what this side sends), counted from the first call; empty before
    // the transport exists and once closed. A live peer in a call is never silent for long.
    std::optional<uint32_t> millisecondsSinceReceived() const;

    // The certificate (PEM) the peer proved in the DTLS handshake, once it has matched the
    // fingerprint of its description; empty before, and for a refused peer.
    std::string peerCertificate() const;

    // The last error of the link: one its pipeline posted ("element: message") or an action
    // webrtcbin refused ("create-offer: message"); "" when none.
    std::string lastError() const;

    // "ip:port" of the selected remote candidate, empty while there is none.
    std::string remoteAddress() const;

    // Idempotent; once it returns no callback is running or will run.
    void close();

    // Once it returns no callback is running or will run, and send() refuses; the link still
    // needs close(), which may then run on another thread (it waits up to 300 ms for an open
    // channel to close, so that the peer is told at once).
    void detachCallbacks();

    // Any thread, any time, idempotent: every set-up wait now running or started later
    // (STUN lookup, description, gathering) returns at once as failed, and close() waits at
    // most 50 ms instead of 300 for an open channel to close (the peer is still told).
    void cancel();

    struct State;

private:
    explicit PeerLink(std::shared_ptr<State> linkState);

    static std::unique_ptr<PeerLink> build(const AppConfig& config, std::string* failure);

    std::optional<std::string> describe(bool offer);
    bool applyRemote(const std::string& sdp, bool offer);

    std::shared_ptr<State> state_;
};

}  // namespace duetline
