#pragma once
// The host's WebSocket endpoint on "/signal": answers every "hello" with the prepared offer and
// hands every "answer" to the call. One I/O thread of its own runs every connection. Connections
// that are slow to upgrade or to greet are closed, and those not in the call are capped
// (signaling_limits.h), so idle connections cannot lock a joiner out.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace duetline {

class CallCodeGate;

class SignalingServer {
public:
    // Called per "hello": gives the offer SDP, or "" while there is none yet; that "hello" is
    // then answered once offerReady() says there is.
    using OfferProvider = std::function<std::string()>;
    using AnswerHandler = std::function<void(const std::string& sdp)>;  // called per "answer"
    // Whether the host is in a call now. While it is, a "hello" on any connection but the
    // call's own is answered with a close 1013 (try again later) giving kHostBusyReason. The
    // call's connection is the one whose answer turned it from false to true; that connection
    // is never closed by the server's limits. Without one the host is never busy.
    using CallCheck = std::function<bool()>;
    // How the joiner of the call comes back after its network was cut: while in a call, a
    // "hello" whose "resume" member `accepts` takes (asked again when a parked one is
    // answered) is answered with `offers` (which may say "" for not yet, as above) instead of
    // the busy close, and that connection's "answer", with its "proof", goes to `answers`;
    // once `answers` returns true the connection is the call's own too. With `accepts`, every
    // offer says "can_resume"; without it every "hello" in a call is busy.
    struct Resume {
        std::function<bool(const std::string& token)> accepts;
        OfferProvider offers;
        std::function<bool(const std::string& sdp, const std::string& proof)> answers;
    };

    // Listens on every local interface; nullptr when the port is taken or cannot be bound.
    // The callables run on the server's I/O thread; whatever they throw is dropped (a throwing
    // CallCheck counts as not in a call). With `callCode`, a joiner must prove it knows the
    // gate's code (call_code.h) before its answer goes to `answers`: a "hello" without one is
    // closed with kCodeRequiredReason, and a wrong one, or a connection that ends between the
    // offer and a confirmed answer, counts as a failure of the code.
    static std::unique_ptr<SignalingServer> create(uint16_t port, OfferProvider offers,
                                                   AnswerHandler answers,
                                                   CallCheck inCall = nullptr, Resume resume = {},
                                                   std::shared_ptr<CallCodeGate> callCode = {});

    // From any thread: every "hello" still waiting for an offer asks the provider again.
    void offerReady();

    // Closes every connection and joins the I/O thread: no callable runs after this returns.
    ~SignalingServer();

    SignalingServer(const SignalingServer&) = delete;
    SignalingServer& operator=(const SignalingServer&) = delete;

private:
    class Impl;

    explicit SignalingServer(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace duetline
