#include "signaling/io_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace duetline {
namespace {

// The order of the work the I/O thread ran, and whether all of it ran there.
class Trace {
public:
    void add(int step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(step);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<int> steps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    bool allOn(std::thread::id thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread::id seen : threads_) {
            if (seen != thread) {
                return false;
            }
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<int> steps_;
    std::vector<std::thread::id> threads_;
};

TEST(IoThread, RunsWorkInOrderOnItsThreadAndTheLastWorkBeforeStopping) {
    Trace trace;
    std::promise<std::thread::id> ioThread;
    IoThread io;
    io.post([&] {
        ioThread.set_value(std::this_thread::get_id());
        trace.add(1);
    });
    io.start();
    io.post([&] { trace.add(2); });
    // A throwing handler is dropped; the thread goes on with the next.
    io.post([] { throw std::runtime_error("handler failed"); });
    io.post([&] { trace.add(3); });
    io.stop([&] { trace.add(4); });

    const std::thread::id ran = ioThread.get_future().get();
    EXPECT_NE(ran, std::this_thread::get_id());
    EXPECT_TRUE(trace.allOn(ran));
    EXPECT_EQ(trace.steps(), (std::vector<int>{1, 2, 3, 4}));
}

// What the endpoints rely on when they go away: a completion still pending at stop() is never
// run, not even with operation_aborted once its timer is destroyed, and stopping twice, or
// before starting, does nothing.
TEST(IoThread, PendingCompletionsNeverRunAfterStop) {
    std::atomic<int> completions{0};
    std::atomic<bool> lastRan{false};
    {
        IoThread io;
        boost::asio::steady_timer timer(io.context());
        timer.expires_after(std::chrono::hours(1));
        timer.async_wait([&](boost::system::error_code) { completions.fetch_add(1); });
        io.start();
        io.stop();
        io.stop([&] { lastRan = true; });
        EXPECT_EQ(completions.load(), 0);
        io.post([&] { completions.fetch_add(1); });
    }
    EXPECT_EQ(completions.load(), 0);
    EXPECT_FALSE(lastRan.load());

    IoThread neverStarted;
    neverStarted.stop([&] { lastRan = true; });
    EXPECT_FALSE(lastRan.load());
}

}  // namespace
}  // namespace duetline
