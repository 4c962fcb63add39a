#pragma once
// The host's WebSocket endpoint on "/signal": answers every "hello" with the prepared offer and
// hands every "answer" to the call. One I/O thread of its own runs every connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace duetline {

class SignalingServer {
public:
    using OfferProvider = std::function<std::string()>;  // called per "hello", gives the offer SDP
    using AnswerHandler = std::function<void(const std::string& sdp)>;  // called per "answer"

    // Listens on every local interface; nullptr when the port is taken or cannot be bound.
    // Both callables run on the server's I/O thread; whatever they throw is dropped.
    static std::unique_ptr<SignalingServer> create(uint16_t port, OfferProvider offers,
                                                   AnswerHandler answers);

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
