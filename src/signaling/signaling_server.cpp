#include "signaling/signaling_server.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "signaling/call_code.h"
#include "signaling/io_thread.h"
#include "signaling/port_probe.h"
#include "signaling/signal_message.h"
#include "signaling/signaling_limits.h"

namespace duetline {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A connection's socket, closed abortively whenever the server ends the connection. A server
// that sends the first FIN leaves TIME_WAIT entries on its port for a minute, and the port
// probe, which binds without address reuse, would then refuse the next call's server.
class SignalSocket : public tcp::socket {
public:
    explicit SignalSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {
        error_code ec;
        set_option(net::socket_base::linger(true, 0), ec);
    }

    // Asio clears SO_LINGER when a socket is closed by its destructor, so close here first.
    ~SignalSocket() { abort(); }

    SignalSocket(SignalSocket&&) = default;
    SignalSocket& operator=(SignalSocket&&) = default;

    void abort() {
        error_code ec;
        close(ec);
    }
};

// Found by the WebSocket stream through argument-dependent lookup in place of its graceful
// teardown (shut down sending, then read until the peer's FIN). The close frame has already
// gone out when this runs.
template <class Handler>
void async_teardown(beast::role_type, SignalSocket& socket, Handler&& handler) {
    socket.abort();
    net::post(socket.get_executor(),
              beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// Fixed at creation and read only by the I/O thread, so it needs no lock.
struct ServerCallables {
    SignalingServer::OfferProvider offers;
    SignalingServer::AnswerHandler answers;
    SignalingServer::CallCheck inCall;
    SignalingServer::Resume resume;
    std::shared_ptr<CallCodeGate> callCode;

    bool hostInCall() const {
        try {
            return inCall && inCall();
        } catch (...) {
            return false;
        }
    }

    bool acceptsResume(const std::string& token) const {
        try {
            return resume.accepts && resume.accepts(token);
        } catch (...) {
            return false;
        }
    }
};

using Clock = std::chrono::steady_clock;

class Connection;

// Connections whose "hello" waits for the offer. They have no socket operation pending, so
// the server holds them here until offerReady(). I/O thread only.
using WaitingForOffer = std::vector<std::shared_ptr<Connection>>;

// One joiner's connection. It lives as long as one of its socket operations is pending, or
// while its "hello" waits for the offer; otherwise the server holds it only weakly, to shed it
// at the cap and to close it on shutdown. Everything here runs on the I/O thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const ServerCallables& callables, WaitingForOffer& waiting)
        : ws_(SignalSocket(std::move(socket))),
          deadline_(ws_.get_executor()),
          callables_(callables),
          waiting_(waiting),
          lastActive_(Clock::now()) {}

    void start() {
        armDeadline(kUpgradeDeadline);
        // The request is read here rather than by the WebSocket accept so that its path can be
        // checked once the connection is open.
        http::async_read(
            ws_.next_layer(), buffer_, request_,
            [self = shared_from_this()](error_code ec, size_t) { self->onRequest(ec); });
    }

    // Not in the call and not closed yet: what the cap counts and sheds.
    bool pending() const { return phase_ != Phase::InCall && phase_ != Phase::Closed; }

    // Whether this connection goes before `other` when one must make room: the least
    // progress first (being closed anyway, then not upgraded, then not greeted, then waiting
    // for its answer), and within that the one idle longest. So a crowd that never completes
    // an upgrade only ever sheds its own kind once the joiners have upgraded.
    bool shedBefore(const Connection& other) const {
        if (phase_ != other.phase_) {
            return shedRank() < other.shedRank();
        }
        return lastActive_ < other.lastActive_;
    }

    // The offer may be there now: a "hello" that waited for it is answered (or waits again).
    void resumeHello() {
        if (phase_ != Phase::Closed) {
            onHello();
        }
    }

    // A joiner that was shown the code's challenge and never confirmed it may have been a
    // guess: it counts against the code like a wrong one.
    ~Connection() {
        if (codeExchange_ && callables_.callCode) {
            callables_.callCode->recordFailure();
        }
    }

    // Frees the descriptor at once; the operations under way then end with an error.
    void abort() {
        phase_ = Phase::Closed;
        deadline_.cancel();
        ws_.next_layer().abort();
    }

private:
    enum class Phase { Upgrading, AwaitingHello, Greeted, Closing, InCall, Closed };

    int shedRank() const {
        switch (phase_) {
            case Phase::Closing:
                return 0;
            case Phase::Upgrading:
                return 1;
            case Phase::AwaitingHello:
                return 2;
            default:
                return 3;
        }
    }

    // Held weakly: a connection whose socket operations have ended goes away with its timer.
    void armDeadline(std::chrono::milliseconds after) {
        deadline_.expires_after(after);
        deadline_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) {
                return;
            }
            if (std::shared_ptr<Connection> self = weak.lock()) {
                self->abort();
            }
        });
    }

    void onRequest(error_code ec) {
        if (ec || phase_ == Phase::Closed) {
            abort();
            return;
        }
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxSignalMessageBytes);
        ws_.async_accept(
            request_, [self = shared_from_this()](error_code acceptEc) { self->onOpen(acceptEc); });
    }

    void onOpen(error_code ec) {
        if (ec || phase_ == Phase::Closed) {
            abort();
            return;
        }
        lastActive_ = Clock::now();
        if (request_.target() != kSignalPath) {
            closeWith(websocket::close_code::normal, "");
            return;
        }
        phase_ = Phase::AwaitingHello;
        armDeadline(kHelloDeadline);
        readNext();
    }

    void readNext() {
        buffer_.clear();
        ws_.async_read(buffer_,
                       [self = shared_from_this()](error_code ec, size_t) { self->onMessage(ec); });
    }

    // The next message is read only once the reply has gone out, so a peer that sends "hello"
    // without reading the offers is held back by TCP instead of filling a queue here.
    void onMessage(error_code ec) {
        if (ec || phase_ == Phase::Closed) {
            abort();
            return;
        }
        lastActive_ = Clock::now();
        std::optional<SignalMessage> message;
        if (ws_.got_text()) {
            message = readSignalMessage(beast::buffers_to_string(buffer_.data()));
        }
        if (message && message->type == "hello") {
            resumeToken_ = message->resume.value_or(std::string());
            codeShare_ = message->code.value_or(std::string());
            onHello();
            return;
        }
        if (message && message->type == "answer") {
            if (!confirmsCode(*message)) {
                return;
            }
            onAnswer(*message);
        }
        readNext();
    }

    void onHello() {
        if (phase_ == Phase::AwaitingHello) {
            phase_ = Phase::Greeted;
            deadline_.cancel();
        }
        const bool busy = phase_ != Phase::InCall && callables_.hostInCall();
        // Asked each time, also of a hello parked until the standby was ready: the call's
        // token may have changed meanwhile. Outside a call a token means nothing: that joiner
        // gets the ordinary offer.
        resuming_ = busy && !resumeToken_.empty() && callables_.acceptsResume(resumeToken_);
        if (busy && !resuming_) {
            closeWith(websocket::close_code::try_again_later, kHostBusyReason);
            return;
        }
        // The call's own joiner proves itself with its certificate instead of the code.
        const bool needsCode = !resuming_ && callables_.callCode != nullptr;
        if (needsCode && codeShare_.empty()) {
            closeWith(websocket::close_code::policy_error, kCodeRequiredReason);
            return;
        }
        const SignalingServer::OfferProvider& offers =
            resuming_ ? callables_.resume.offers : callables_.offers;
        reply_.clear();
        try {
            if (offers) {
                SignalMessage offer;
                offer.type = "offer";
                offer.sdp = offers();
                if (offer.sdp->empty()) {
                    // Not made yet: this joiner is answered as soon as it is.
                    waiting_.push_back(shared_from_this());
                    return;
                }
                offer.canResume = static_cast<bool>(callables_.resume.accepts);
                if (needsCode && !challenge(offer)) {
                    closeWith(websocket::close_code::policy_error, kWrongCodeReason);
                    return;
                }
                reply_ = writeSignalMessage(offer);
            }
        } catch (...) {
            // A failing provider drops this one message; the connection stays.
            reply_.clear();
        }
        if (reply_.empty()) {
            readNext();
            return;
        }
        ws_.text(true);
        ws_.async_write(net::buffer(reply_),
                        [self = shared_from_this()](error_code writeEc, size_t) {
                            if (writeEc) {
                                self->abort();
                            } else {
                                self->readNext();
                            }
                        });
    }

    // The host's side of the code exchange, for the offer: its share and its confirmation of
    // the key over its own fingerprint (the joiner's is not known yet). A share that is no
    // valid element fails the code like a wrong guess.
    bool challenge(SignalMessage& offer) {
        // Each challenge is a guess checked offline, so a second hello on one connection
        // costs the code as much as a new connection would.
        if (codeExchange_) {
            callables_.callCode->recordFailure();
        }
        codeExchange_ = CodeExchange::start(callables_.callCode->current(), CodeRole::Host);
        if (!codeExchange_) {
            return false;
        }
        offeredSdp_ = *offer.sdp;
        if (!codeExchange_->finish(codeShare_)) {
            return false;
        }
        offer.code = codeExchange_->share();
        offer.confirm =
            codeExchange_->confirmation(CodeRole::Host, sdpFingerprint(offeredSdp_), "");
        return !offer.code->empty() && !offer.confirm->empty();
    }

    // Without a code exchange on this connection, every answer passes. With one, only an
    // answer whose confirmation binds the key to both fingerprints: anything else ends the
    // connection as a wrong code.
    bool confirmsCode(const SignalMessage& answer) {
        if (!codeExchange_) {
            return true;
        }
        const bool confirmed =
            answer.confirm &&
            codeExchange_->confirms(CodeRole::Joiner, sdpFingerprint(offeredSdp_),
                                    sdpFingerprint(answer.sdp.value_or(std::string())),
                                    *answer.confirm);
        codeExchange_.reset();
        if (confirmed) {
            callables_.callCode->recordSuccess();
            return true;
        }
        callables_.callCode->recordFailure();
        closeWith(websocket::close_code::policy_error, kWrongCodeReason);
        return false;
    }

    // The connection whose answer puts the host into a call becomes the call's own.
    void onAnswer(const SignalMessage& message) {
        const std::string sdp = message.sdp.value_or(std::string());
        if (resuming_) {
            onResumeAnswer(sdp, message.proof.value_or(std::string()));
            return;
        }
        if (!callables_.answers) {
            return;
        }
        const bool before = callables_.hostInCall();
        try {
            callables_.answers(sdp);
        } catch (...) {
            // A rejected answer is dropped; the connection stays.
        }
        if (!before && phase_ != Phase::InCall && callables_.hostInCall()) {
            phase_ = Phase::InCall;
            deadline_.cancel();
        }
    }

    // The call's joiner is back on this connection once its answer is taken.
    void onResumeAnswer(const std::string& sdp, const std::string& proof) {
        bool applied = false;
        try {
            applied = callables_.resume.answers && callables_.resume.answers(sdp, proof);
        } catch (...) {
        }
        if (applied) {
            phase_ = Phase::InCall;
            resuming_ = false;
            deadline_.cancel();
        }
    }

    void closeWith(websocket::close_code code, const char* reason) {
        phase_ = Phase::Closing;
        armDeadline(kUpgradeDeadline);
        ws_.async_close(websocket::close_reason(code, reason),
                        [self = shared_from_this()](error_code) { self->abort(); });
    }

    websocket::stream<SignalSocket> ws_;
    net::steady_timer deadline_;
    const ServerCallables& callables_;
    WaitingForOffer& waiting_;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    std::string reply_;
    Phase phase_ = Phase::Upgrading;
    // Its "hello" carried the call's token while the host was in a call.
    bool resuming_ = false;
    std::string resumeToken_;
    // The joiner's share of the code exchange from its "hello"; the exchange from the offer
    // until the answer confirms it (or not), with the offer its confirmation covers.
    std::string codeShare_;
    std::optional<CodeExchange> codeExchange_;
    std::string offeredSdp_;
    Clock::time_point lastActive_;
};

bool outOfDescriptors(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory ||
           ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

class SignalingServer::Impl {
public:
    Impl(OfferProvider offers, AnswerHandler answers, CallCheck inCall, Resume resume,
         std::shared_ptr<CallCodeGate> callCode)
        : callables_{std::move(offers), std::move(answers), std::move(inCall), std::move(resume),
                     std::move(callCode)},
          acceptor_(io_.context()),
          retryTimer_(io_.context()) {}

    ~Impl() {
        io_.stop([this] {
            error_code ec;
            acceptor_.close(ec);
            retryTimer_.cancel();
            for (const std::weak_ptr<Connection>& weak : connections_) {
                if (std::shared_ptr<Connection> connection = weak.lock()) {
                    connection->abort();
                }
            }
            waitingForOffer_.clear();
        });
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // On the creating thread, before the I/O thread exists.
    bool listen(uint16_t port) {
        return listenOn(tcp::endpoint(net::ip::address_v6::any(), port)) ||
               listenOn(tcp::endpoint(net::ip::address_v4::any(), port));
    }

    void start() {
        accept();
        io_.start();
    }

    void offerReady() {
        io_.post([this] {
            WaitingForOffer waiting;
            waiting.swap(waitingForOffer_);
            for (const std::shared_ptr<Connection>& connection : waiting) {
                connection->resumeHello();
            }
        });
    }

private:
    bool listenOn(const tcp::endpoint& endpoint) {
        error_code ec;
        acceptor_.close(ec);
        acceptor_.open(endpoint.protocol(), ec);
        if (ec) {
            return false;
        }
        if (endpoint.address().is_v6()) {
            acceptor_.set_option(net::ip::v6_only(false), ec);
        }
        acceptor_.bind(endpoint, ec);
        if (!ec) {
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            acceptor_.close(ec);
            return false;
        }
        return true;
    }

    void accept() {
        acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) {
                return;
            }
            if (ec) {
                // A full descriptor table: a pending connection makes room (see shedOne) and
                // the next connection is taken at once. With none to shed (the descriptors are
                // held elsewhere), or on any other error, retry later instead of spinning.
                if (outOfDescriptors(ec) && shedOne()) {
                    accept();
                    return;
                }
                retryTimer_.expires_after(std::chrono::milliseconds(100));
                retryTimer_.async_wait([this](error_code timerEc) {
                    if (!timerEc) {
                        accept();
                    }
                });
                return;
            }
            try {
                adopt(std::move(socket));
            } catch (...) {
            }
            accept();
        });
    }

    void adopt(tcp::socket socket) {
        std::erase_if(connections_,
                      [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
        size_t pending = 0;
        for (const std::weak_ptr<Connection>& weak : connections_) {
            const std::shared_ptr<Connection> connection = weak.lock();
            pending += connection && connection->pending() ? 1 : 0;
        }
        for (; pending >= kMaxPendingConnections && shedOne(); --pending) {
        }
        auto connection =
            std::make_shared<Connection>(std::move(socket), callables_, waitingForOffer_);
        connections_.push_back(connection);
        connection->start();
    }

    // Closes the pending connection that shows least progress, the longest idle of its kind;
    // false when there is none. The call's own connection is never pending.
    bool shedOne() {
        std::shared_ptr<Connection> first;
        for (const std::weak_ptr<Connection>& weak : connections_) {
            std::shared_ptr<Connection> connection = weak.lock();
            if (connection && connection->pending() && (!first || connection->shedBefore(*first))) {
                first = std::move(connection);
            }
        }
        if (!first) {
            return false;
        }
        first->abort();
        return true;
    }

    // Declared first so that it outlives the context whose queued handlers refer to it.
    const ServerCallables callables_;
    IoThread io_;  // next, to outlive what is made on its context; ~Impl stops it first
    tcp::acceptor acceptor_;
    net::steady_timer retryTimer_;
    std::vector<std::weak_ptr<Connection>> connections_;  // I/O thread only
    WaitingForOffer waitingForOffer_;
};

std::unique_ptr<SignalingServer> SignalingServer::create(uint16_t port, OfferProvider offers,
                                                         AnswerHandler answers, CallCheck inCall,
                                                         Resume resume,
                                                         std::shared_ptr<CallCodeGate> callCode) {
    try {
        if (!probePort(port)) {
            return nullptr;
        }
        auto impl = std::make_unique<Impl>(std::move(offers), std::move(answers), std::move(inCall),
                                           std::move(resume), std::move(callCode));
        if (!impl->listen(port)) {
            return nullptr;
        }
        impl->start();
        return std::unique_ptr<SignalingServer>(new SignalingServer(std::move(impl)));
    } catch (...) {
        return nullptr;
    }
}

SignalingServer::SignalingServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void SignalingServer::offerReady() {
    try {
        impl_->offerReady();
    } catch (...) {
        // Not queued (out of memory): the waiting joiners time out as if no offer came.
    }
}

SignalingServer::~SignalingServer() = default;

}  // namespace duetline
