#pragma once
// The joiner's WebSocket connection to the host's "/signal": sends "hello", waits for the
// offer, sends the answer. One I/O thread of its own runs the connection.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "signaling/signal_message.h"

namespace duetline {

class SignalingClient {
public:
    // hostAddress is "host:port" or "[IPv6 address]:port" as the user typed it. nullptr when
    // the text is not such an address, the connection is not open within timeoutMs, or `stop`
    // is requested first; then `failure` (when given) says why in a few words for the user,
    // such as "no host listening at 10.0.0.5:8080" or "no answer within 10 s", and is left
    // empty for a stop. A stop requested later, from any thread, drops the connection at once:
    // a waitForOffer or sendAnswer under way then returns without waiting out its time.
    static std::unique_ptr<SignalingClient> connect(const std::string& hostAddress, int timeoutMs,
                                                    std::stop_token stop = {},
                                                    std::string* failure = nullptr);

    // False when the connection is not open. A non-empty `resumeToken` asks to join again the
    // call this joiner is in (see SignalingServer::Resume).
    bool sendHello(const std::string& resumeToken = {});
    // The same with any of this program's own members (its type is set to "hello").
    bool sendHello(SignalMessage hello);
    // The latest offer received, waiting up to timeoutMs for one; empty on time-out or once
    // the connection has closed without one.
    std::optional<std::string> waitForOffer(int timeoutMs);
    // The same, with the offer's other members ("sdp" is "" when it had none).
    std::optional<SignalMessage> waitForOfferMessage(int timeoutMs);
    // True once the answer has been written to the connection.
    bool sendAnswer(const std::string& sdp);
    // The same with any of this program's own members (its type is set to "answer").
    bool sendAnswer(SignalMessage answer);
    // Starts the closing handshake; sending fails from now on.
    void close();
    // Why the connection is over, in a few words for the user: the reason the host gave in its
    // close frame (such as "host is busy"), else "host closed the connection" or "connection
    // lost". Empty while it is open, and after close() or a stop.
    std::string endReason() const;

    ~SignalingClient();

    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

private:
    class Impl;

    explicit SignalingClient(std::unique_ptr<Impl> impl);

    std::unique_ptr<Impl> impl_;
};

}  // namespace duetline
