// Two controllers, host and joiner, set up and end real calls inside a private network of
// this test process: real signaling over WebSocket, real WebRTC peers, no ICE servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "audio/playback_adapter_probe.h"
#include "call/call_controller.h"
#include "call/call_session.h"
#include "call/call_session_probe.h"
#include "call/websocket_stub.h"
#include "signaling/signaling_server.h"
#include "support/private_network.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 8080;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// True once something accepts TCP connections on the private address and port.
bool listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, test::privateAddress().c_str(), &address.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string threadNames() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::FILE* f = std::fopen((entry.path() / "comm").c_str(), "r");
        char buffer[64] = {};
        if (f != nullptr) {
            if (std::fgets(buffer, sizeof buffer, f) == nullptr) {
                buffer[0] = 0;
            }
            std::fclose(f);
        }
        names += buffer;
    }
    return names;
}

size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

class CallProcedures : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::enterPrivateNetwork()) {
            GTEST_SKIP() << "needs a private network namespace (run as root)";
        }
        for (CallController* controller : {&host, &joiner}) {
            controller->config.stun.clear();  // no ICE servers: nothing leaves the namespace
            controller->config.signaling_port = kPort;
        }
    }

    std::string hostAddress() const { return test::privateAddress() + ":" + std::to_string(kPort); }

    void startHost() {
        host.startCall(true, "0.0.0.0");
        ASSERT_TRUE(waitFor([] { return listening(kPort); }, 10s))
            << "host never listened: " << callStateText(host.status.state) << " ("
            << host.status.errorText.load() << ")";
    }

    void connectBoth() {
        startHost();
        joiner.startCall(false, hostAddress());
        bothConnected();
    }

    void bothConnected() {
        ASSERT_TRUE(waitFor(
            [&] {
                return host.status.state == CallState::Connected &&
                       joiner.status.state == CallState::Connected;
            },
            20s))
            << "host " << callStateText(host.status.state) << " (" << host.status.errorText.load()
            << "), joiner " << callStateText(joiner.status.state) << " ("
            << joiner.status.errorText.load() << ")";
    }

    CallController host;
    CallController joiner;
};

TEST_F(CallProcedures, TwoControllersConnectAndTheHostSeesTheJoiner) {
    connectBoth();
    EXPECT_EQ(host.status.errorText.load(), "");
    EXPECT_EQ(joiner.status.errorText.load(), "");
    ASSERT_TRUE(waitFor([&] { return !host.peerAddress().empty(); }, 5s));
    // The joiner's address on the namespace's interface, over IPv4 or its IPv6 link-local one.
    const std::string peer = host.peerAddress();
    EXPECT_TRUE(peer.rfind(test::privateAddress() + ":", 0) == 0 || peer.rfind("[fe80:", 0) == 0)
        << peer;
    // The joiner's messages reach the host's receive queue, one every 20 ms.
    ASSERT_TRUE(waitFor(
        [&] {
            return PlaybackAdapterProbe::receivedCount(
                       CallSessionProbe::playbackAdapter(*host.session())) >= 25;
        },
        5s));

    joiner.endCall();
    EXPECT_EQ(joiner.status.state, CallState::Ended);
    ASSERT_TRUE(waitFor([&] { return host.status.state == CallState::CallLost; }, 10s));
    EXPECT_EQ(host.status.errorText.load(), "");
    host.endCall();
    EXPECT_EQ(host.status.state, CallState::Ended);
}

TEST_F(CallProcedures, EndingOnTheHostShowsTheJoinerCallLost) {
    connectBoth();
    host.endCall();
    ASSERT_TRUE(waitFor([&] { return joiner.status.state == CallState::CallLost; }, 10s));
    EXPECT_EQ(joiner.status.errorText.load(), "");
    joiner.endCall();

    // The host closed the signaling connection itself, which leaves it waiting out TCP's
    // TIME_WAIT; hosting again at once must still get the port.
    host.startCall(true, "0.0.0.0");
    EXPECT_TRUE(waitFor([] { return listening(kPort); }, 10s));
    EXPECT_EQ(host.status.errorText.load(), "");
    host.endCall();
}

// A host in a call turns a further joiner away, saying why, and its call plays on.
TEST_F(CallProcedures, ASecondJoinerIsToldTheHostIsBusy) {
    connectBoth();
    CallController second;
    second.config = joiner.config;
    second.startCall(false, hostAddress());
    ASSERT_TRUE(waitFor([&] { return second.status.state == CallState::CallLost; }, 15s));
    EXPECT_EQ(second.status.errorText.load(), "no offer from host: host is busy");
    EXPECT_EQ(host.status.state, CallState::Connected);
    EXPECT_EQ(joiner.status.state, CallState::Connected);
    const uint64_t before =
        PlaybackAdapterProbe::receivedCount(CallSessionProbe::playbackAdapter(*host.session()));
    ASSERT_TRUE(waitFor(
        [&] {
            return PlaybackAdapterProbe::receivedCount(
                       CallSessionProbe::playbackAdapter(*host.session())) >= before + 25;
        },
        5s));
    second.endCall();
    joiner.endCall();
    host.endCall();
}

// A host that asks for a call code: the right code connects, and both sides then show the
// same check words; no code, or a wrong one, is told so and the host's call waits on. Three
// wrong codes in a row replace the host's code.
TEST_F(CallProcedures, TheCallCodeLetsInOnlyWhoTypedItAndBothSidesShowTheSameCheckWords) {
    host.config.call_code = true;
    startHost();
    ASSERT_TRUE(waitFor([&] { return !host.status.callCode.load().empty(); }, 5s));
    const std::string code = host.status.callCode.load();
    ASSERT_EQ(code.size(), 6u);

    struct Attempt {
        std::string typed;
        const char* says;
    };
    const std::string wrong = code == "000000" ? "111111" : "000000";
    const Attempt refused[] = {
        {"", "no offer from host: host requires a call code"},
        {wrong, "wrong call code"},
        {wrong, "wrong call code"},
    };
    for (const Attempt& attempt : refused) {
        SCOPED_TRACE("typed \"" + attempt.typed + "\"");
        CallController stranger;
        stranger.config = joiner.config;
        stranger.startCall(false, hostAddress(), attempt.typed);
        ASSERT_TRUE(waitFor([&] { return stranger.status.state == CallState::CallLost; }, 15s));
        EXPECT_EQ(stranger.status.errorText.load(), attempt.says);
        stranger.endCall();
        EXPECT_EQ(host.status.state.load(), CallState::Signaling);
    }
    // Two wrong codes are not yet enough to replace it: a third is.
    EXPECT_EQ(host.status.callCode.load(), code);
    {
        CallController stranger;
        stranger.config = joiner.config;
        stranger.startCall(false, hostAddress(), wrong);
        ASSERT_TRUE(waitFor([&] { return stranger.status.state == CallState::CallLost; }, 15s));
        stranger.endCall();
    }
    ASSERT_TRUE(waitFor([&] { return host.status.callCode.load() != code; }, 5s));
    const std::string fresh = host.status.callCode.load();

    joiner.startCall(false, hostAddress(), fresh.substr(0, 3) + " " + fresh.substr(3));
    bothConnected();
    ASSERT_TRUE(waitFor(
        [&] {
            return !host.status.checkWords.load().empty() &&
                   !joiner.status.checkWords.load().empty();
        },
        5s));
    EXPECT_EQ(host.status.checkWords.load(), joiner.status.checkWords.load());
    std::printf("[ figure ] check words \"%s\"\n", host.status.checkWords.load().c_str());
    joiner.endCall();
    host.endCall();

    // The next "Host call" has a code of its own: the last one lets nobody in.
    startHost();
    ASSERT_TRUE(waitFor([&] { return !host.status.callCode.load().empty(); }, 5s));
    if (host.status.callCode.load() != fresh) {
        joiner.startCall(false, hostAddress(), fresh);
        ASSERT_TRUE(waitFor([&] { return joiner.status.state == CallState::CallLost; }, 15s));
        EXPECT_EQ(joiner.status.errorText.load(), "wrong call code");
        joiner.endCall();
    }
    host.endCall();
}

// The host listens at once, and a joiner who comes while the host's offer is still being made
// (here its gathering waits out a STUN server that never answers, an unused address of this
// network) is answered once it is, instead of being refused.
TEST_F(CallProcedures, AJoinerWhoComesBeforeTheOfferIsReadyIsAnsweredWhenItIs) {
    host.config.stun = {"stun:10.77.0.9:3478"};
    host.startCall(true, "0.0.0.0");
    ASSERT_TRUE(waitFor([&] { return listening(kPort) && host.status.listening.load(); }, 1s))
        << "host not listening at once";
    joiner.startCall(false, hostAddress());
    bothConnected();
    joiner.endCall();
    host.endCall();
}

TEST_F(CallProcedures, HostFailsWhenTheSignalingPortIsTaken) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    host.startCall(true, "0.0.0.0");
    EXPECT_TRUE(waitFor([&] { return host.status.state == CallState::CallLost; }, 10s));
    EXPECT_EQ(host.status.errorText.load(), "cannot bind signaling port");
    host.endCall();
    ::close(fd);
}

TEST_F(CallProcedures, MalformedStunSettingFailsEitherRole) {
    for (CallController* controller : {&host, &joiner}) {
        controller->config.stun = {"stun:"};
        controller->startCall(controller == &host, controller == &host ? "0.0.0.0" : hostAddress());
        EXPECT_TRUE(waitFor([&] { return controller->status.state == CallState::CallLost; }, 10s));
        EXPECT_EQ(controller->status.errorText.load(),
                  "peer initialization failed: a STUN server setting is not a stun: URL");
        controller->endCall();
    }
}

// "End call" at any moment of set-up: each side stopped after a sweep of delays returns,
// shows "Ended", and the process is back to the threads it had before the call.
TEST_F(CallProcedures, StoppingAtAnyMomentOfSetUpEndsCleanly) {
    // A first call warms up what libraries keep for the whole process (GStreamer's pools).
    connectBoth();
    joiner.endCall();
    host.endCall();
    std::this_thread::sleep_for(500ms);
    const size_t baseline = threadCount();

    const int delaysMs[] = {0, 5, 30, 150, 400, 1000};
    for (bool stopHost : {false, true}) {
        for (int delay : delaysMs) {
            SCOPED_TRACE(std::string(stopHost ? "host" : "joiner") + " stopped after " +
                         std::to_string(delay) + " ms");
            startHost();
            joiner.startCall(false, hostAddress());
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            CallController& first = stopHost ? host : joiner;
            CallController& second = stopHost ? joiner : host;
            first.endCall();
            EXPECT_EQ(first.status.state, CallState::Ended);
            second.endCall();
            EXPECT_EQ(second.status.state, CallState::Ended);
            EXPECT_TRUE(waitFor([&] { return threadCount() <= baseline; }, 3s))
                << threadCount() << " threads, " << baseline << " before: " << threadNames();
        }
    }
}

struct JoinFailure {
    const char* name;
    std::function<std::unique_ptr<void, void (*)(void*)>(uint16_t port)> makeEndpoint;
    const char* text;
};

// Each endpoint lives for the length of one case; the deleter is all the case needs of it.
template <typename T>
std::unique_ptr<void, void (*)(void*)> keep(T* endpoint) {
    return {endpoint, [](void* p) { delete static_cast<T*>(p); }};
}

TEST_F(CallProcedures, JoinerFailuresNameTheirCause) {
    const std::string address = test::privateAddress();
    const JoinFailure cases[] = {
        {"nothing listening", [](uint16_t) { return keep<int>(nullptr); },
         "signaling connect failed: no host listening at "},
        {"endpoint closes instead of answering",
         [&](uint16_t port) {
             return keep(new test::WebSocketStub(address, port,
                                                 test::WebSocketStub::Behaviour::CloseOnHello));
         },
         "no offer from host: host closed the connection"},
        {"endpoint never answers hello",
         [&](uint16_t port) {
             return keep(new test::WebSocketStub(address, port,
                                                 test::WebSocketStub::Behaviour::NeverAnswer));
         },
         "no offer from host: no answer within 10 s"},
        {"host offers garbage",
         [](uint16_t port) {
             return keep(SignalingServer::create(
                             port, [] { return std::string("garbage"); }, [](const std::string&) {})
                             .release());
         },
         "invalid offer from host"},
    };
    uint16_t port = kPort;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++port;  // each its own, so no case waits on another's closed connections
        auto endpoint = c.makeEndpoint(port);
        const auto started = Clock::now();
        joiner.startCall(false, address + ":" + std::to_string(port));
        EXPECT_TRUE(waitFor([&] { return joiner.status.state == CallState::CallLost; }, 15s));
        // The design's text comes first, then why; the address is the one typed.
        const std::string expected = std::string(c.text).back() == ' '
                                         ? c.text + address + ":" + std::to_string(port)
                                         : std::string(c.text);
        EXPECT_EQ(joiner.status.errorText.load(), expected);
        std::printf("[ figures  ] %s: \"%s\" after %lld ms\n", c.name,
                    joiner.status.errorText.load().c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - started)
                                               .count()));
        joiner.endCall();
    }
}

}  // namespace
}  // namespace duetline
