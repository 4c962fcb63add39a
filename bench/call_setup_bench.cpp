// How long a call takes to set up: two CallControllers, host and joiner, in this process inside
// a private network namespace with no ICE servers, 20 calls one after the other. Timed from the
// joiner's startCall to "Connected" on each side. Needs root (for the namespace); run it with
// a sound server (scripts/test-services.sh, start_sound) so both sides open real devices.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "call/call_controller.h"
#include "call/call_state.h"
#include "support/private_network.h"

namespace {

using namespace std::chrono_literals;
using duetline::CallController;
using duetline::CallState;
using duetline::bench::Clock;
using duetline::bench::maximum;
using duetline::bench::median;
using duetline::bench::millisecondsBetween;

constexpr uint16_t kPort = 8080;
constexpr int kCalls = 20;
constexpr auto kListenLimit = 10s;
constexpr auto kConnectLimit = 20s;

// True once something accepts TCP connections on the private address and port.
bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, duetline::test::privateAddress().c_str(), &address.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

void printFigures(const char* what, const std::vector<double>& ms) {
    std::printf("  %-44s median %7.1f ms   max %7.1f ms   (n=%zu)\n", what, median(ms), maximum(ms),
                ms.size());
}

}  // namespace

int main() {
    // Figures appear as they are measured, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: only threads started afterwards share the namespace.
    if (!duetline::test::enterPrivateNetwork()) {
        std::printf("call_setup_bench: needs a private network namespace (run as root)\n");
        return 1;
    }
    CallController host;
    CallController joiner;
    for (CallController* controller : {&host, &joiner}) {
        controller->config.stun.clear();  // no ICE servers: nothing leaves the namespace
        controller->config.signaling_port = kPort;
    }
    const std::string hostAddress = duetline::test::privateAddress() + ":" + std::to_string(kPort);
    std::printf("call_setup_bench: %d calls, host listens on %s, no ICE servers\n", kCalls,
                hostAddress.c_str());

    std::vector<double> hostListening, joinerConnected, hostConnected, ending;
    int failures = 0;
    for (int call = 0; call < kCalls; ++call) {
        const auto hostStart = Clock::now();
        host.startCall(true, "0.0.0.0");
        bool ready = false;
        while (!ready && Clock::now() - hostStart < kListenLimit &&
               host.status.state.load() != CallState::CallLost) {
            ready = listening(kPort);
            if (!ready) {
                std::this_thread::sleep_for(1ms);
            }
        }
        const auto hostReady = Clock::now();
        std::optional<double> joinerMs;
        std::optional<double> hostMs;
        if (ready) {
            hostListening.push_back(millisecondsBetween(hostStart, hostReady));
            const auto joinStart = Clock::now();
            joiner.startCall(false, hostAddress);
            while ((!joinerMs || !hostMs) && Clock::now() - joinStart < kConnectLimit) {
                const auto now = Clock::now();
                if (!joinerMs && joiner.status.state.load() == CallState::Connected) {
                    joinerMs = millisecondsBetween(joinStart, now);
                }
                if (!hostMs && host.status.state.load() == CallState::Connected) {
                    hostMs = millisecondsBetween(joinStart, now);
                }
                if (joiner.status.state.load() == CallState::CallLost ||
                    host.status.state.load() == CallState::CallLost) {
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        if (joinerMs && hostMs) {
            joinerConnected.push_back(*joinerMs);
            hostConnected.push_back(*hostMs);
            std::printf(
                "call %2d: host listening after %6.1f ms; Connected on the joiner after "
                "%6.1f ms, on the host after %6.1f ms\n",
                call + 1, millisecondsBetween(hostStart, hostReady), *joinerMs, *hostMs);
        } else {
            ++failures;
            std::printf("call %2d: failed: host %s \"%s\", joiner %s \"%s\"%s\n", call + 1,
                        duetline::callStateText(host.status.state.load()),
                        host.status.errorText.load().c_str(),
                        duetline::callStateText(joiner.status.state.load()),
                        joiner.status.errorText.load().c_str(),
                        ready ? "" : " (host never listened)");
        }
        const auto endStart = Clock::now();
        joiner.endCall();
        host.endCall();
        ending.push_back(millisecondsBetween(endStart, Clock::now()));
    }

    std::printf("summary of %d calls (%d failed):\n", kCalls, failures);
    printFigures("host startCall to listening", hostListening);
    printFigures("joiner startCall to Connected on the joiner", joinerConnected);
    printFigures("joiner startCall to Connected on the host", hostConnected);
    printFigures("endCall on both sides", ending);
    host.shutdown();
    joiner.shutdown();
    return failures == 0 ? 0 : 1;
}
