// One side of a call in a process of its own, driven like the program's user interface but
// through stdin and stdout, for the tests that crash a peer or cut its network:
//   call_peer_tool host PORT
//   call_peer_tool join ADDRESS:PORT
// It prints "ready" at once, starts the call on the line "start" (so the test can first set up
// the process's network), then prints "state <text>" on every state change and
// "error <text>" when the error text changes to a non-empty one. "end" presses "End call" and
// prints "ended <milliseconds it took>"; "quit" (or the end of stdin) ends the process with
// exit code 0. Settings are the defaults without any ICE server.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "call/call_controller.h"
#include "call/call_state.h"
#include "support/tool_io.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;

using duetline::test::CommandReader;
using duetline::test::say;
using duetline::test::StatusPrinter;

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
