// One side of a call in a process of its own, driven like the program's user interface but
// through stdin and stdout, for the tests that crash a peer or cut its network:
//   call_peer_tool host PORT
//   call_peer_tool join ADDRESS:PORT
// It prints "ready" at once, starts the call on the line "start" (so the test can first set up
// the process's network), then prints "state <text>" on every state change and
// "error <text>" when the error text changes to a non-empty one. "end" presses "End call" and
// prints "ended <milliseconds it took>"; "quit" (or the end of stdin) ends the process with
// exit code 0. Settings are the defaults without any ICE server.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "call/call_controller.h"
#include "call/call_state.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;

void say(const std::string& line) {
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
    explicit StatusPrinter(const duetline::CallStatus& status) : status_(status) {}

    void printChanges() {
        // The session writes a failure's text before its state: print them in that order.
        std::string error = status_.errorText.load();
        if (error != lastError_) {
            lastError_ = error;
            if (!error.empty()) {
                say("error " + error);
            }
        }
        const duetline::CallState state = status_.state.load();
        if (state != lastState_) {
            lastState_ = state;
            say(std::string("state ") + duetline::callStateText(state));
        }
    }

private:
    const duetline::CallStatus& status_;
    duetline::CallState lastState_ = duetline::CallState::Idle;
    std::string lastError_;
};

int usage() {
    std::fputs("usage: call_peer_tool host PORT | call_peer_tool join ADDRESS:PORT\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return usage();
    }
    const std::string role = argv[1];
    const bool hosting = role == "host";
    if (!hosting && role != "join") {
        return usage();
    }

    duetline::CallController controller;
    controller.config.stun.clear();
    if (hosting) {
        const long port = std::strtol(argv[2], nullptr, 10);
        if (port <= 0 || port > 65535) {
            return usage();
        }
        controller.config.signaling_port = static_cast<int32_t>(port);
    }
    const std::string address = hosting ? std::string("0.0.0.0") : std::string(argv[2]);

    StatusPrinter printer(controller.status);
    CommandReader reader;
    say("ready");
    for (;;) {
        printer.printChanges();
        std::string command;
        const CommandReader::Result result = reader.next(kPollMs, command);
        if (result == CommandReader::Result::Closed || command == "quit") {
            break;
        }
        if (result != CommandReader::Result::Line) {
            continue;
        }
        if (command == "start") {
            controller.startCall(hosting, address);
        } else if (command == "end") {
            const Clock::time_point pressed = Clock::now();
            controller.endCall();
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
            say("ended " + std::to_string(took.count()));
        }
    }
    controller.shutdown();
    return 0;
}
