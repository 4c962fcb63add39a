#include "signaling/io_thread.h"

#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace duetline {

namespace net = boost::asio;

struct IoThread::State {
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work{net::make_work_guard(io)};
    std::thread thread;

    void run() {
        // An exception out of a completion handler must not end the thread or the process.
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
            }
        }
    }
};

IoThread::IoThread() : state_(std::make_unique<State>()) {}

IoThread::~IoThread() {
    stop();
}

net::io_context& IoThread::context() {
    return state_->io;
}

void IoThread::start() {
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

void IoThread::post(std::function<void()> work) {
    net::post(state_->io, std::move(work));
}

void IoThread::stop(std::function<void()> last) noexcept {
    if (!state_->thread.joinable()) {
        return;
    }
    try {
        net::post(state_->io, [this, last = std::move(last)] {
            try {
                if (last) {
                    last();
                }
            } catch (...) {
                // The context still stops: the owner is going away either way.
            }
            state_->io.stop();
        });
    } catch (...) {
        state_->io.stop();
    }
    state_->thread.join();
}

}  // namespace duetline
