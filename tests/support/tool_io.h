#pragma once
// The stdin/stdout protocol of the headless call tools the tests run as processes: a command
// per input line, and "state <text>" / "error <text>" lines as the call's status changes.
// Every call tool takes "host PORT" or "join ADDRESS:PORT" and runs with no ICE server, unless
// leading options (takeToolOptions) give it a settings file.

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "call/call_controller.h"
#include "call/call_state.h"
#include "call/call_status.h"
#include "config/app_config.h"
#include "config/config_loader.h"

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
        // "interrupted" when the window starts showing the interruption, "resumed" when the
        // peer is heard again.
        const bool interrupted = status_.interruptedMs.load() > 0;
        if (interrupted != lastInterrupted_) {
            lastInterrupted_ = interrupted;
            say(interrupted ? "interrupted" : "resumed");
        }
    }

private:
    const CallStatus& status_;
    CallState lastState_ = CallState::Idle;
    std::string lastError_;
    bool lastInterrupted_ = false;
};

// The role and the address to start the call with, from the two arguments; the host's port
// goes into the controller's settings. Empty when the arguments are malformed.
struct CallArguments {
    bool hosting;
    std::string address;
};

// With `settings`, the controller takes them whole (ICE servers included) and the host's port
// from the arguments on top; without, the defaults with no ICE server.
inline std::optional<CallArguments> applyCallArguments(
    int argc, char** argv, CallController& controller,
    const std::optional<AppConfig>& settings = std::nullopt) {
    if (argc != 3) {
        return std::nullopt;
    }
    const std::string role = argv[1];
    const bool hosting = role == "host";
    if (!hosting && role != "join") {
        return std::nullopt;
    }
    if (settings) {
        controller.config = *settings;
    } else {
        controller.config.stun.clear();
    }
    if (hosting) {
        const long port = std::strtol(argv[2], nullptr, 10);
        if (port <= 0 || port > 65535) {
            return std::nullopt;
        }
        controller.config.signaling_port = static_cast<int32_t>(port);
    }
    return CallArguments{hosting, hosting ? std::string("0.0.0.0") : std::string(argv[2])};
}

// The options a call tool takes before its role:
//   --config FILE       the settings as the program reads them from its config.json
//   --resolv-conf FILE  name lookups use FILE as /etc/resolv.conf, for a test whose network has
//                       its own name server (the file system is shared, the resolver file not)
struct ToolOptions {
    std::optional<AppConfig> settings;
    std::string resolvConf;
    int count = 0;  // arguments taken after the program's name
};

// Empty when an option is unknown or lacks its file.
inline std::optional<ToolOptions> takeToolOptions(int argc, char** argv) {
    ToolOptions options;
    while (1 + options.count < argc) {
        const std::string option = argv[1 + options.count];
        if (option != "--config" && option != "--resolv-conf") {
            if (option.rfind("--", 0) == 0) {
                return std::nullopt;
            }
            break;
        }
        if (2 + options.count >= argc) {
            return std::nullopt;
        }
        const std::string file = argv[2 + options.count];
        // A missing file would silently give the defaults, and with them a public STUN server.
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) {
            return std::nullopt;
        }
        if (option == "--config") {
            options.settings = loadConfig(file);
        } else {
            options.resolvConf = file;
        }
        options.count += 2;
    }
    return options;
}

// Puts `file` over /etc/resolv.conf in a mount namespace of this process's own, so that only
// its lookups go to the name server the file names. Call before any thread starts: threads
// made before keep the old view.
inline bool useResolvConf(const std::string& file) {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// Prints "ready", then serves commands until "quit" or the end of stdin, printing status
// changes between them: "start" starts the call, any other line goes to
// handle(command, printer). Shuts the controller down at the end.
template <typename Handle>
void runCallCommands(CallController& controller, const CallArguments& call, int pollMs,
                     Handle handle) {
    StatusPrinter printer(controller.status);
    CommandReader reader;
    say("ready");
    for (;;) {
        printer.printChanges();
        std::string command;
        const CommandReader::Result result = reader.next(pollMs, command);
        if (result == CommandReader::Result::Closed || command == "quit") {
            break;
        }
        if (result != CommandReader::Result::Line) {
            continue;
        }
        if (command == "start") {
            controller.startCall(call.hosting, call.address);
        } else {
            handle(command, printer);
        }
    }
    controller.shutdown();
}

}  // namespace duetline::test
