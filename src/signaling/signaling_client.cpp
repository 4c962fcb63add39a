#include "signaling/signaling_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "signaling/host_address.h"
#include "signaling/io_thread.h"
#include "signaling/signal_message.h"
#include "signaling/signaling_limits.h"

namespace duetline {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Bounds the wait of sendAnswer on a peer that stopped reading; an answer fits the socket
// buffers many times over, so a healthy connection never comes near it.
constexpr auto kSendWait = std::chrono::seconds(5);

enum class Link { Connecting, Open, Closed };

// Where an attempt to open the connection stopped.
enum class Stage { Resolve, Connect, Handshake };

// "10 s", or "1.5 s" for a time-out that is not whole seconds.
std::string secondsText(int ms) {
    char text[32];
    if (ms % 1000 == 0) {
        std::snprintf(text, sizeof text, "%d s", ms / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    }
    return text;
}

std::string noAnswerText(int timeoutMs) {
    return "no answer within " + secondsText(timeoutMs);
}

bool isClosedByPeer(error_code ec) {
    return ec == net::error::eof || ec == net::error::connection_reset ||
           ec == beast::http::error::end_of_stream || ec == websocket::error::closed;
}

// The words after "signaling connect failed: ". `address` is the text the user gave.
std::string connectFailureText(Stage stage, error_code ec, const std::string& address,
                               int timeoutMs) {
    if (stage == Stage::Resolve) {
        if (ec == net::error::host_not_found) {
            return "host name not found";
        }
        if (ec == net::error::host_not_found_try_again) {
            return "host name lookup failed: no answer from the name server";
        }
        return "host name lookup failed: " + ec.message();
    }
    if (ec == net::error::connection_refused) {
        return "no host listening at " + address;
    }
    if (ec == net::error::host_unreachable) {
        return "host " + address + " unreachable";
    }
    if (ec == net::error::network_unreachable) {
        return "no network route to " + address;
    }
    if (ec == net::error::timed_out || ec == beast::error::timeout) {
        return noAnswerText(timeoutMs);
    }
    if (stage == Stage::Handshake) {
        if (isClosedByPeer(ec)) {
            return "host at " + address + " closed the connection";
        }
        // Something answered, but not as a signaling endpoint does.
        const error_code http = beast::http::error::bad_version;
        const error_code upgrade = websocket::error::upgrade_declined;
        if (ec.category() == http.category() || ec.category() == upgrade.category()) {
            return address + " is not a Duetline host";
        }
    }
    return ec.message();
}

}  // namespace

class SignalingClient::Impl {
public:
    Impl() : resolver_(io_.context()), ws_(io_.context()) {}

    ~Impl() {
        // Waits for a stop callback that is running; none runs after this.
        onStop_.reset();
        link_.store(Link::Closed);
        io_.stop([this] {
            resolver_.cancel();
            dropSocket();
        });
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void start(const HostAddress& address, const std::string& hostHeader, std::stop_token stop) {
        hostHeader_ = hostHeader;
        resolver_.async_resolve(address.host, std::to_string(address.port),
                                tcp::resolver::numeric_service,
                                [this](error_code ec, const tcp::resolver::results_type& results) {
                                    onResolve(ec, results);
                                });
        io_.start();
        // Runs at once, on this thread, when the stop was requested already.
        onStop_.emplace(std::move(stop), Abort{this});
    }

    Link link() const { return link_.load(); }

    // True once the connection is open; false when it failed, was dropped or is still not open
    // after `timeout`. Wakes as soon as the attempt ends either way.
    bool waitUntilOpen(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return closed_ || link_.load() != Link::Connecting; });
        return !closed_ && link_.load() == Link::Open;
    }

    // From any thread: the connection ends now, without a closing handshake. The sockets are
    // closed on the I/O thread, so every pending operation completes with operation_aborted.
    void abort() {
        link_.store(Link::Closed);
        setClosedHere();
        io_.post([this] {
            resolver_.cancel();
            dropSocket();
        });
    }

    // Queues text for the I/O thread; done (if any) learns whether it was written.
    void send(std::string text, std::function<void(bool)> done) {
        io_.post([this, text = std::move(text), done = std::move(done)]() mutable {
            if (link_.load() != Link::Open) {
                if (done) {
                    done(false);
                }
                return;
            }
            outbox_.push_back({std::move(text), std::move(done)});
            if (outbox_.size() == 1) {
                writeNext();
            }
        });
    }

    std::optional<SignalMessage> waitForOffer(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!offer_ && !closed_) {
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        return offer_;
    }

    void close() {
        link_.store(Link::Closed);
        setClosedHere();
        io_.post([this] {
            if (closeStarted_) {
                return;
            }
            closeStarted_ = true;
            if (ws_.is_open()) {
                ws_.async_close(websocket::close_code::normal,
                                [this](error_code) { dropSocket(); });
            } else {
                resolver_.cancel();
                dropSocket();
            }
        });
    }

    // Why the connection never opened; empty when this side gave up (a stop or close()).
    std::string connectFailure(const std::string& address, int timeoutMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closedHere_) {
            return {};
        }
        if (failed_) {
            return connectFailureText(failedStage_, failedEc_, address, timeoutMs);
        }
        if (endReason_ == kHostClosedText) {
            return "host at " + address + " closed the connection";
        }
        if (!endReason_.empty()) {
            return endReason_;
        }
        return noAnswerText(timeoutMs);
    }

    std::string endReason() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closedHere_ ? std::string() : endReason_;
    }

private:
    static constexpr char kHostClosedText[] = "host closed the connection";

    struct Outgoing {
        std::string text;
        std::function<void(bool)> done;
    };

    // What a requested stop runs, on the requesting thread; nothing may escape it.
    struct Abort {
        Impl* impl;
        void operator()() const noexcept {
            try {
                impl->abort();
            } catch (...) {
                // Only a failed post: the waits still end, as the connection is marked closed.
            }
        }
    };

    void onResolve(error_code ec, const tcp::resolver::results_type& results) {
        if (ec || link_.load() == Link::Closed) {
            failAt(Stage::Resolve, ec);
            return;
        }
        net::async_connect(
            beast::get_lowest_layer(ws_), results,
            [this](error_code connectEc, const tcp::endpoint&) { onConnect(connectEc); });
    }

    void onConnect(error_code ec) {
        if (ec || link_.load() == Link::Closed) {
            failAt(Stage::Connect, ec);
            return;
        }
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.read_message_max(kMaxSignalMessageBytes);
        ws_.async_handshake(hostHeader_, kSignalPath,
                            [this](error_code handshakeEc) { onHandshake(handshakeEc); });
    }

    void onHandshake(error_code ec) {
        Link expected = Link::Connecting;
        if (ec || !link_.compare_exchange_strong(expected, Link::Open)) {
            failAt(Stage::Handshake, ec);
            return;
        }
        {
            // Under the lock, so a connect() about to wait cannot miss the change.
            std::lock_guard<std::mutex> lock(mutex_);
            cv_.notify_all();
        }
        readNext();
    }

    void readNext() {
        buffer_.clear();
        ws_.async_read(buffer_, [this](error_code ec, size_t) { onRead(ec); });
    }

    void onRead(error_code ec) {
        if (ec) {
            // The host's close frame, when one came: the read may still end in a socket error,
            // when the host drops the connection before this side's close reply reaches it.
            const auto& reason = ws_.reason().reason;
            std::string why(reason.data(), reason.size());
            if (why.empty()) {
                why = isClosedByPeer(ec) ? kHostClosedText : "connection lost";
            }
            endWith(std::move(why));
            return;
        }
        if (ws_.got_text()) {
            const std::optional<SignalMessage> message =
                readSignalMessage(beast::buffers_to_string(buffer_.data()));
            if (message && message->type == "offer") {
                std::lock_guard<std::mutex> lock(mutex_);
                offer_ = *message;
                if (!offer_->sdp) {
                    offer_->sdp = std::string();
                }
                cv_.notify_all();
            }
        }
        readNext();
    }

    void writeNext() {
        ws_.text(true);
        ws_.async_write(net::buffer(outbox_.front().text), [this](error_code ec, size_t) {
            Outgoing sent = std::move(outbox_.front());
            outbox_.pop_front();
            if (sent.done) {
                sent.done(!ec);
            }
            if (ec) {
                failOutbox();
                return;
            }
            if (!outbox_.empty()) {
                writeNext();
            }
        });
    }

    void failOutbox() {
        std::deque<Outgoing> failed;
        failed.swap(outbox_);
        for (Outgoing& outgoing : failed) {
            if (outgoing.done) {
                outgoing.done(false);
            }
        }
    }

    // The attempt to open the connection ended at `stage`; the first failure is the one told.
    void failAt(Stage stage, error_code ec) {
        link_.store(Link::Closed);
        dropSocket();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_ && !closedHere_) {
            failed_ = true;
            failedStage_ = stage;
            failedEc_ = ec;
        }
        closed_ = true;
        cv_.notify_all();
    }

    // The open connection is over; `why` is kept unless this side ended it first.
    void endWith(std::string why) {
        link_.store(Link::Closed);
        dropSocket();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!closedHere_ && endReason_.empty()) {
            endReason_ = std::move(why);
        }
        closed_ = true;
        cv_.notify_all();
    }

    void dropSocket() {
        error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
    }

    // This side ends the connection: nothing that fails after this is reported.
    void setClosedHere() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        closedHere_ = true;
        cv_.notify_all();
    }

    IoThread io_;  // first, to outlive what is made on its context; ~Impl stops it first
    tcp::resolver resolver_;
    websocket::stream<tcp::socket> ws_;  // I/O thread only, like the members up to the mutex
    beast::flat_buffer buffer_;
    std::string hostHeader_;
    std::deque<Outgoing> outbox_;
    bool closeStarted_ = false;
    std::atomic<Link> link_{Link::Connecting};
    std::mutex mutex_;
    std::condition_variable cv_;          // the link opening or closing, an offer arriving
    std::optional<SignalMessage> offer_;  // guarded by mutex_
    bool closed_ = false;                 // guarded by mutex_, like those up to endReason_
    bool closedHere_ = false;             // by abort() or close()
    bool failed_ = false;                 // the connection never opened, for this reason:
    Stage failedStage_ = Stage::Resolve;
    error_code failedEc_;
    std::string endReason_;  // why an open connection ended; see endReason()
    // Last: registered once everything it touches exists, and unregistered first.
    std::optional<std::stop_callback<Abort>> onStop_;
};

std::unique_ptr<SignalingClient> SignalingClient::connect(const std::string& hostAddress,
                                                          int timeoutMs, std::stop_token stop,
                                                          std::string* failure) {
    try {
        if (failure) {
            failure->clear();
        }
        const std::optional<HostAddress> address = parseHostAddress(hostAddress);
        if (!address) {
            if (failure) {
                *failure = kNotAnAddressText;
            }
            return nullptr;
        }
        if (stop.stop_requested()) {
            return nullptr;
        }
        timeoutMs = std::max(timeoutMs, 0);
        std::unique_ptr<SignalingClient> client(new SignalingClient(std::make_unique<Impl>()));
        client->impl_->start(*address, hostAddress, std::move(stop));
        if (!client->impl_->waitUntilOpen(std::chrono::milliseconds(timeoutMs))) {
            if (failure) {
                *failure = client->impl_->connectFailure(hostAddress, timeoutMs);
            }
            return nullptr;
        }
        return client;
    } catch (...) {
        return nullptr;
    }
}

SignalingClient::SignalingClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalingClient::~SignalingClient() = default;

bool SignalingClient::sendHello(const std::string& resumeToken) {
    SignalMessage hello;
    hello.resume = resumeToken;
    return sendHello(hello);
}

bool SignalingClient::sendHello(SignalMessage hello) {
    try {
        if (impl_->link() != Link::Open) {
            return false;
        }
        hello.type = "hello";
        hello.sdp.reset();
        impl_->send(writeSignalMessage(hello), nullptr);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> SignalingClient::waitForOffer(int timeoutMs) {
    const std::optional<SignalMessage> offer = waitForOfferMessage(timeoutMs);
    if (!offer) {
        return std::nullopt;
    }
    return offer->sdp.value_or(std::string());
}

std::optional<SignalMessage> SignalingClient::waitForOfferMessage(int timeoutMs) {
    try {
        return impl_->waitForOffer(timeoutMs);
    } catch (...) {
        return std::nullopt;
    }
}

bool SignalingClient::sendAnswer(const std::string& sdp) {
    SignalMessage answer;
    answer.sdp = sdp;
    return sendAnswer(answer);
}

bool SignalingClient::sendAnswer(SignalMessage answer) {
    try {
        if (impl_->link() != Link::Open) {
            return false;
        }
        answer.type = "answer";
        auto written = std::make_shared<std::promise<bool>>();
        std::future<bool> result = written->get_future();
        impl_->send(writeSignalMessage(answer), [written](bool ok) { written->set_value(ok); });
        if (result.wait_for(kSendWait) != std::future_status::ready) {
            return false;
        }
        return result.get();
    } catch (...) {
        return false;
    }
}

void SignalingClient::close() {
    try {
        impl_->close();
    } catch (...) {
    }
}

std::string SignalingClient::endReason() const {
    try {
        return impl_->endReason();
    } catch (...) {
        return {};
    }
}

}  // namespace duetline
