// One side of a call in a process of its own, driven like the program's user interface but
// through stdin and stdout, for the tests that crash a peer or cut its network:
//   call_peer_tool [OPTIONS] host PORT [STUN-URL [POLL-MS]]
//   call_peer_tool [OPTIONS] join ADDRESS:PORT [STUN-URL [POLL-MS]]
// It prints "ready" at once, starts the call on the line "start" (so the test can first set up
// the process's network), then prints "state <text>" on every state change and
// "error <text>" when the error text changes to a non-empty one. "end" presses "End call" and
// prints "ended <milliseconds it took>"; "quit" (or the end of stdin) ends the process with
// exit code 0. Settings are the defaults without any ICE server, or with the one STUN server
// given ("-" for none). OPTIONS (tool_io.h): "--config FILE" takes the settings from FILE as
// the program reads its config.json, ICE servers included, the host's PORT on top and a given
// STUN-URL instead of the file's list ("-" keeps the file's); "--resolv-conf FILE" makes FILE
// the process's /etc/resolv.conf. Status changes are looked for every POLL-MS milliseconds (10
// unless given; benchmarks that time them ask for 1).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "call/call_controller.h"
#include "call/call_state.h"
#include "support/tool_io.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPollMs = 10;

using duetline::test::applyCallArguments;
using duetline::test::CallArguments;
using duetline::test::runCallCommands;
using duetline::test::say;
using duetline::test::StatusPrinter;
using duetline::test::takeToolOptions;
using duetline::test::ToolOptions;
using duetline::test::useResolvConf;

int usage() {
    std::fputs(
        "usage: call_peer_tool [--config FILE] [--resolv-conf FILE] host PORT | join "
        "ADDRESS:PORT, then optionally STUN-URL (- for none, or for the file's) and POLL-MS\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<ToolOptions> options = takeToolOptions(argc, argv);
    if (!options) {
        return usage();
    }
    // Before the controller starts its first thread, which must see the new resolver file.
    if (!options->resolvConf.empty() && !useResolvConf(options->resolvConf)) {
        std::perror("call_peer_tool: --resolv-conf");
        return 1;
    }
    // The role and what follows it, read as if there had been no options.
    argv[options->count] = argv[0];
    argv += options->count;
    argc -= options->count;
    duetline::CallController controller;
    if (argc < 3 || argc > 5) {
        return usage();
    }
    const std::optional<CallArguments> call =
        applyCallArguments(3, argv, controller, options->settings);
    if (!call) {
        return usage();
    }
    if (argc > 3 && std::string(argv[3]) != "-") {
        controller.config.stun = {argv[3]};
    }
    const int pollMs = argc > 4 ? std::atoi(argv[4]) : kDefaultPollMs;
    if (pollMs <= 0) {
        return usage();
    }
    runCallCommands(controller, *call, pollMs, [&](const std::string& command, StatusPrinter&) {
        if (command == "end") {
            const Clock::time_point pressed = Clock::now();
            controller.endCall();
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
            say("ended " + std::to_string(took.count()));
        } else if (command == "stats") {
            // Frames the host's playout took from the link (played less concealed).
            const duetline::PlayoutStats& playout = controller.status.playout;
            say("stats frames " +
                std::to_string(playout.framesPlayed.load() - playout.framesConcealed.load()));
        }
    });
    return 0;
}
