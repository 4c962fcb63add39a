#pragma once
// A WebSocket endpoint that misbehaves on purpose, for the joiner's failure paths: it accepts
// the upgrade on any path, then closes the connection when greeted instead of answering, or
// never says a word. It counts the messages it was sent.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace duetline::test {

class WebSocketStub {
public:
    enum class Behaviour { CloseOnHello, NeverAnswer };

    WebSocketStub(const std::string& address, uint16_t port, Behaviour behaviour)
        : behaviour_(behaviour), acceptor_(io_, {boost::asio::ip::make_address(address), port}) {
        acceptNext();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WebSocketStub() {
        io_.stop();
        thread_.join();
    }
    WebSocketStub(const WebSocketStub&) = delete;
    WebSocketStub& operator=(const WebSocketStub&) = delete;

    int messagesReceived() const { return messages_.load(); }

private:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    void acceptNext() {
        acceptor_.async_accept(
            [this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
                if (error) {
                    return;
                }
                auto stream = std::make_shared<Stream>(std::move(socket));
                streams_.push_back(stream);
                stream->async_accept([this, stream](boost::system::error_code acceptError) {
                    if (acceptError) {
                        return;
                    }
                    readForever(stream);
                });
                acceptNext();
            });
    }

    // Reads until the peer goes away; a CloseOnHello stub closes at the first message.
    void readForever(const std::shared_ptr<Stream>& stream) {
        auto buffer = std::make_shared<boost::beast::flat_buffer>();
        stream->async_read(*buffer,
                           [this, stream, buffer](boost::system::error_code error, size_t) {
                               if (error) {
                                   return;
                               }
                               messages_.fetch_add(1);
                               if (behaviour_ == Behaviour::CloseOnHello) {
                                   stream->async_close(boost::beast::websocket::close_code::normal,
                                                       [stream](boost::system::error_code) {});
                                   return;
                               }
                               readForever(stream);
                           });
    }

    Behaviour behaviour_;
    std::atomic<int> messages_{0};
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::thread thread_;
};

}  // namespace duetline::test
