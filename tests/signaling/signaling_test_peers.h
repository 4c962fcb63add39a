#pragma once
// Hand-driven WebSocket peers for the signaling tests: a raw joiner that can send anything,
// and a scripted host that answers a joiner's first message with chosen frames. Every wait is
// bounded, so a misbehaving endpoint fails a test instead of hanging it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace duetline::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A port that was free a moment ago on every interface: bound without address reuse on the
// IPv6 wildcard (covering IPv4) and released again.
inline uint16_t freePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address;
    std::memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

inline bool ipv6LoopbackAvailable() {
    net::io_context io;
    tcp::acceptor acceptor(io);
    error_code ec;
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.bind(tcp::endpoint(net::ip::address_v6::loopback(), 0), ec);
    }
    return !ec;
}

// Strings handed over from a library thread, waited for by the test.
class Inbox {
public:
    void push(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(text));
        cv_.notify_all();
    }
    // All items once there are at least count of them, or whatever arrived within 10 s.
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 10s, [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

// Writes bytes on a plain TCP connection; true when the server then ends the connection
// within 10 s.
inline bool serverDropsAfter(uint16_t port, const std::string& bytes) {
    net::io_context io;
    tcp::socket socket(io);
    error_code ec;
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (ec) {
        return false;
    }
    net::write(socket, net::buffer(bytes), ec);
    bool dropped = false;
    std::vector<char> sink(4096);
    std::function<void()> readSome = [&] {
        socket.async_read_some(net::buffer(sink), [&](error_code readEc, size_t) {
            if (readEc) {
                dropped = true;
            } else {
                readSome();
            }
        });
    };
    readSome();
    io.run_for(10s);
    return dropped;
}

// A joiner driven one operation at a time on the test thread.
class RawPeer {
public:
    RawPeer() : ws_(io_) {}

    bool open(uint16_t port, std::string_view target = "/signal") {
        bool opened = false;
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
        beast::get_lowest_layer(ws_).async_connect(endpoint, [&](error_code ec) {
            if (ec) {
                return;
            }
            ws_.async_handshake("127.0.0.1:" + std::to_string(port), std::string(target),
                                [&](error_code handshakeEc) { opened = !handshakeEc; });
        });
        runFor(5s);
        return opened;
    }

    bool send(std::string_view text, bool binary = false) {
        bool sent = false;
        ws_.binary(binary);
        ws_.async_write(net::buffer(text.data(), text.size()),
                        [&](error_code ec, size_t) { sent = !ec; });
        runFor(10s);
        return sent;
    }

    // The next text message; empty when the connection ended (ended() is then true) or when
    // nothing came within the wait.
    std::optional<std::string> read(std::chrono::milliseconds wait = 10000ms) {
        std::optional<std::string> text;
        buffer_.clear();
        ws_.async_read(buffer_, [&](error_code ec, size_t) {
            if (ec) {
                ended_ = true;
                return;
            }
            text = beast::buffers_to_string(buffer_.data());
        });
        runFor(wait);
        return text;
    }

    bool ended() const { return ended_; }
    // What the server's close frame said, once read() has seen the connection end.
    websocket::close_reason closeReason() const { return ws_.reason(); }

private:
    // Runs the one pending operation; past the wait the socket is closed so it completes.
    void runFor(std::chrono::milliseconds wait) {
        io_.restart();
        io_.run_for(wait);
        if (!io_.stopped()) {
            error_code ec;
            beast::get_lowest_layer(ws_).close(ec);
            io_.restart();
            io_.run();
        }
    }

    net::io_context io_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    bool ended_ = false;
};

// A stand-in host on a loopback port of its own: accepts one WebSocket connection and, on
// the first message it receives, sends the scripted frames and then closes or stays open.
class ScriptedHost {
public:
    struct Frame {
        std::string text;
        bool binary = false;
    };

    ScriptedHost(std::vector<Frame> frames, bool closeAfter)
        : frames_(std::move(frames)), closeAfter_(closeAfter), acceptor_(io_), ws_(io_) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        acceptor_.async_accept(beast::get_lowest_layer(ws_), [this](error_code ec) {
            if (!ec) {
                ws_.async_accept([this](error_code acceptEc) {
                    if (!acceptEc) {
                        readFirst();
                    }
                });
            }
        });
        thread_ = std::thread([this] { io_.run_for(30s); });
    }

    ~ScriptedHost() {
        net::post(io_, [this] { io_.stop(); });
        thread_.join();
    }

    uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    void readFirst() {
        ws_.async_read(buffer_, [this](error_code ec, size_t) {
            if (!ec) {
                writeFrame(0);
            }
        });
    }

    void writeFrame(size_t index) {
        if (index == frames_.size()) {
            if (closeAfter_) {
                ws_.async_close(websocket::close_code::normal, [](error_code) {});
            } else {
                drain();
            }
            return;
        }
        ws_.binary(frames_[index].binary);
        ws_.async_write(net::buffer(frames_[index].text), [this, index](error_code ec, size_t) {
            if (!ec) {
                writeFrame(index + 1);
            }
        });
    }

    void drain() {
        buffer_.clear();
        ws_.async_read(buffer_, [this](error_code ec, size_t) {
            if (!ec) {
                drain();
            }
        });
    }

    std::vector<Frame> frames_;
    bool closeAfter_;
    net::io_context io_;
    tcp::acceptor acceptor_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::thread thread_;
};

}  // namespace duetline::testing
