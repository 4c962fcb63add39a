#pragma once
// One Asio I/O context and the thread that runs it, as each signaling endpoint owns: handlers
// are queued before start(), work is posted from any thread, and stop() ends it in one order.

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace duetline {

class IoThread {
public:
    // The context holds work from here on, so its thread waits for handlers instead of ending.
    IoThread();
    // stop(), when the owner has not called it.
    ~IoThread();

    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    // For constructing the sockets, timers and resolvers that the thread serves.
    boost::asio::io_context& context();

    // Runs the context on a new thread; an exception out of a handler is dropped and the thread
    // goes on. Throws when the thread cannot be made.
    void start();

    // Queues `work` to run on the I/O thread; throws when it cannot be queued.
    void post(std::function<void()> work);

    // Runs `last` on the I/O thread after the work queued so far (it closes the owner's
    // sockets), then stops the context and joins the thread. Completions still pending are
    // destroyed with the context, never run: no handler runs after this returns. When `last`
    // cannot be queued the context stops at once. Does nothing before start() or a second time.
    void stop(std::function<void()> last = nullptr) noexcept;

private:
    struct State;

    std::unique_ptr<State> state_;
};

}  // namespace duetline
