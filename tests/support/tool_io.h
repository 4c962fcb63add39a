#pragma once
// The stdin/stdout protocol of the headless call tools the tests run as processes: a command
// per input line, and "state <text>" / "error <text>" lines as the call's status changes.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "call/call_state.h"
#include "call/call_status.h"

namespace duetline::test {

inline void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Reads stdin a line at a time, waiting at most `waitMs` for one.
class CommandReader {
public:
    enum class Result { Line, Nothing, Closed };

    Result next(int waitMs, std::string& line) {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return Result::Line;
            }
            if (closed_) {
                return Result::Closed;
            }
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            if (poll(&fd, 1, waitMs) <= 0) {
                return Result::Nothing;
            }
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                closed_ = true;
            } else {
                buffer_.append(chunk, static_cast<size_t>(n));
            }
            waitMs = 0;
        }
    }

private:
    std::string buffer_;
    bool closed_ = false;
};

class StatusPrinter {
public:
    explicit StatusPrinter(const CallStatus& status) : status_(status) {}

    void printChanges() {
        // The session writes a failure's text before its state: print them in that order.
        std::string error = status_.errorText.load();
        if (error != lastError_) {
            lastError_ = error;
            if (!error.empty()) {
                say("error " + error);
            }
        }
        const CallState state = status_.state.load();
        if (state != lastState_) {
            lastState_ = state;
            say(std::string("state ") + callStateText(state));
        }
    }

private:
    const CallStatus& status_;
    CallState lastState_ = CallState::Idle;
    std::string lastError_;
};

}  // namespace duetline::test
