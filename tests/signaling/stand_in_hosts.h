/*
 * The constructor opens a listening socket on a port the kernel picks, then starts a thread that
 * runs the io_context, and from then on the accept, read and write handlers run on that thread
 * alone. acceptNext keeps one accept pending and hands each new socket to serve, which chooses the
 * failure from behaviour_. Objects that a pending operation needs are held by shared_ptrs captured
 * in its handler, so a connection lives as long as its last handler. The destructor shuts the loop
 * down and joins the thread before the members go.
 */
#pragma once
// Stand-in hosts on a loopback port of their own, each failing a joiner in one way: closing
// the WebSocket after the joiner's first message (with or without a reason), answering HTTP
// but not WebSocket, dropping every connection at once, or never accepting one. One I/O
// thread each; destruction stops it.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace duetline::test {

class StandInHost {
public:
    enum class Behaviour { CloseOnFirstMessage, NotWebSocket, DropAtOnce, NeverAccept };

    // `closeReason`: the text of the close frame of CloseOnFirstMessage; empty sends none.
    explicit StandInHost(Behaviour behaviour, std::string closeReason = {})
        : behaviour_(behaviour), closeReason_(std::move(closeReason)), acceptor_(io_) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // The kernel completes connections in the backlog even when nobody accepts them.
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        // Without a pending accept, io_.run() has no work and returns at once. The listening
        // socket stays open all the same until acceptor_ is destroyed.
        if (behaviour_ != Behaviour::NeverAccept) {
            acceptNext();
        }
        // Started last, so the handlers see finished members. port_ is not written again, which
        // lets other threads read it without a lock.
        thread_ = std::thread([this] { io_.run(); });
    }

    ~StandInHost() {
        // Posted because the I/O thread may be using the acceptor. stop() makes run() return even
        // while a read on an open connection is pending, so the join does not wait for a peer.
        boost::asio::post(io_, [this] {
            boost::system::error_code ec;
            acceptor_.close(ec);
            io_.stop();
        });
        thread_.join();
    }

    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;

    uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    using tcp = boost::asio::ip::tcp;
    using error_code = boost::system::error_code;
    using WebSocket = boost::beast::websocket::stream<tcp::socket>;

    struct HttpPeer {
        explicit HttpPeer(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        boost::asio::streambuf request;
    };

    void acceptNext() {
        acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec) {
                return;
            }
            // serve only starts asynchronous work, so the next accept is armed without waiting for
            // this joiner to finish.
            serve(std::move(socket));
            acceptNext();
        });
    }

    void serve(tcp::socket socket) {
        switch (behaviour_) {
            case Behaviour::DropAtOnce: {
                error_code ec;
                socket.close(ec);
                return;
            }
            case Behaviour::NotWebSocket: {
                auto peer = std::make_shared<HttpPeer>(std::move(socket));
                // Reads up to the blank line that ends the request header. Closing a socket with
                // unread data can reset the connection and lose the response.
                boost::asio::async_read_until(
                    peer->socket, peer->request, "\r\n\r\n", [peer](error_code ec, size_t) {
                        if (ec) {
                            return;
                        }
                        // Static because async_write refers to these bytes without copying them,
                        // so they must outlive this handler.
                        static const std::string kNotFound =
                            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                        boost::asio::async_write(peer->socket, boost::asio::buffer(kNotFound),
                                                 [peer](error_code, size_t) {});
                    });
                return;
            }
            case Behaviour::CloseOnFirstMessage: {
                auto ws = std::make_shared<WebSocket>(std::move(socket));
                ws->async_accept([this, ws](error_code ec) {
                    if (ec) {
                        return;
                    }
                    auto buffer = std::make_shared<boost::beast::flat_buffer>();
                    ws->async_read(*buffer, [this, ws, buffer](error_code readEc, size_t) {
                        if (readEc) {
                            return;
                        }
                        // The text must fit in 123 bytes, the room a close frame has left after
                        // its two-byte code.
                        const boost::beast::websocket::close_reason reason(
                            boost::beast::websocket::close_code::try_again_later, closeReason_);
                        ws->async_close(reason, [ws](error_code) {});
                    });
                });
                return;
            }
            case Behaviour::NeverAccept:
                return;
        }
    }

    const Behaviour behaviour_;
    const std::string closeReason_;
    boost::asio::io_context io_;
    // Declared after io_, which it is built on, so it is also destroyed first.
    tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace duetline::test
