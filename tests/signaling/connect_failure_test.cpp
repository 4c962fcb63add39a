// The reasons the joiner's signaling client gives when it cannot reach a host, each against a
// real endpoint on loopback (or, for a name lookup, inside namespaces of the test's own).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "signaling/host_address.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_server.h"
#include "signaling/stand_in_hosts.h"
#include "support/loopback_port.h"

namespace duetline {
namespace {

using test::StandInHost;
using Clock = std::chrono::steady_clock;

// What one attempt left behind. `failure` stays empty unless the client writes to it, and `ms` is
// the time the whole connect call took.
struct Outcome {
    bool open = false;
    std::string failure;
    long long ms = 0;
};

// The client is destroyed on return, so only whether it opened is kept, not a usable connection.
// The steady clock keeps a change of the system time out of the measured duration.
Outcome connectTo(const std::string& address, int timeoutMs) {
    const auto started = Clock::now();
    Outcome outcome;
    const auto client = SignalingClient::connect(address, timeoutMs, {}, &outcome.failure);
    outcome.open = client != nullptr;
    outcome.ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    return outcome;
}

TEST(ConnectFailureTest, EachWayOfNotReachingAHostHasItsOwnReason) {
    // Nothing listens on a port picked as unused, so the connection is refused rather than left
    // waiting. The address is kept in a variable because the expected text repeats it.
    const std::string closed = "127.0.0.1:" + std::to_string(test::unusedLoopbackPort());
    StandInHost silent(StandInHost::Behaviour::NeverAccept);
    StandInHost dropping(StandInHost::Behaviour::DropAtOnce);
    StandInHost web(StandInHost::Behaviour::NotWebSocket);
    struct Case {
        std::string address;
        int timeoutMs;
        std::string failure;
        long long atMostMs;  // a refusal is told at once, a silence after the time-out
    };
    // The two silent cases differ only in the time-out, to pin how it is written: 1500 ms reads
    // "1.5 s" and 2000 ms reads "2 s", with no trailing ".0". The last two addresses fail as text,
    // hence their limit of 100 ms although the time-out is 10 s.
    const Case cases[] = {
        {closed, 10000, "no host listening at " + closed, 2000},
        {silent.address(), 1500, "no answer within 1.5 s", 3000},
        {silent.address(), 2000, "no answer within 2 s", 3500},
        {dropping.address(), 10000, "host at " + dropping.address() + " closed the connection",
         2000},
        {web.address(), 10000, web.address() + " is not a Duetline host", 2000},
        {"abc", 10000, kNotAnAddressText, 100},
        {"127.0.0.1:0", 10000, kNotAnAddressText, 100},
    };
    for (const Case& c : cases) {
        const Outcome outcome = connectTo(c.address, c.timeoutMs);
        EXPECT_FALSE(outcome.open) << c.address;
        EXPECT_EQ(outcome.failure, c.failure) << c.address;
        EXPECT_LE(outcome.ms, c.atMostMs) << c.address;
        // The lower bound shows that the client waited out its time-out instead of giving up
        // early. With the upper limit from the table, this attempt must take between 1500 and 3000
        // ms.
        if (c.timeoutMs == 1500) {
            EXPECT_GE(outcome.ms, 1500) << c.address;
        }
        std::printf("[ figures  ] %s: \"%s\" after %lld ms\n", c.address.c_str(),
                    outcome.failure.c_str(), outcome.ms);
    }
}

TEST(ConnectFailureTest, AStopGivesNoReason) {
    StandInHost silent(StandInHost::Behaviour::NeverAccept);
    std::stop_source stop;
    // The stop is requested before connecting, so connect meets a token that is already set and
    // must return null for that reason, not for the silent host.
    stop.request_stop();
    // Starting from a non-empty text proves that connect clears the string on a stop. With an
    // empty start, a client that never touched it would pass as well.
    std::string failure = "stale";
    EXPECT_EQ(SignalingClient::connect(silent.address(), 1000, stop.get_token(), &failure),
              nullptr);
    EXPECT_EQ(failure, "");
}

TEST(ConnectFailureTest, AHostThatClosesAfterHelloGivesItsReason) {
    struct Case {
        std::string closeReason;
        std::string endReason;
    };
    // The host's own words are passed on when it gives some; a close without a reason gets the
    // general text instead, so the user is not shown an empty message.
    const Case cases[] = {{"host is busy", "host is busy"}, {"", "host closed the connection"}};
    for (const Case& c : cases) {
        StandInHost host(StandInHost::Behaviour::CloseOnFirstMessage, c.closeReason);
        std::string failure;
        const auto client = SignalingClient::connect(host.address(), 5000, {}, &failure);
        // This host closes only on the first message, so connecting must succeed and the end
        // reason must still be empty until the hello has gone out.
        ASSERT_TRUE(client) << failure;
        EXPECT_EQ(client->endReason(), "");
        EXPECT_TRUE(client->sendHello());
        // The wait ends without an offer because the host closes. It has to come before the checks
        // below: once it returns, the close has been noticed, so the reason is there and a further
        // send fails.
        EXPECT_EQ(client->waitForOffer(5000), std::nullopt);
        EXPECT_EQ(client->endReason(), c.endReason) << c.closeReason;
        EXPECT_FALSE(client->sendAnswer("v=0"));
    }
}

TEST(ConnectFailureTest, AHostInACallTellsAFurtherJoinerItIsBusy) {
    const uint16_t port = test::unusedLoopbackPort();
    std::atomic<bool> inCall{false};
    // The callbacks supply the offer, take the joiner's answer and tell whether a call is on. The
    // answer is what turns the server busy here, through a flag that is atomic so it can be set on
    // another thread while the test polls it.
    const auto server = SignalingServer::create(
        port, [] { return std::string("v=0 offer"); },
        [&](const std::string&) { inCall.store(true); }, [&] { return inCall.load(); });
    ASSERT_TRUE(server);
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const auto first = SignalingClient::connect(address, 5000);
    ASSERT_TRUE(first);
    first->sendHello();
    ASSERT_TRUE(first->waitForOffer(5000));
    ASSERT_TRUE(first->sendAnswer("v=0 answer"));
    // Sending the answer does not mean the server has handled it. This polls for up to 500 x 10 ms
    // = 5 s, because a second joiner arriving before the flag is set would be given an offer.
    for (int i = 0; i < 500 && !inCall.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(inCall.load());

    // The further joiner still gets a connection. The refusal shows only after its hello, as a
    // missing offer with the reason for the close.
    const auto second = SignalingClient::connect(address, 5000);
    ASSERT_TRUE(second);
    second->sendHello();
    EXPECT_EQ(second->waitForOffer(5000), std::nullopt);
    EXPECT_EQ(second->endReason(), "host is busy");
    // The call's own connection is untouched.
    EXPECT_EQ(first->endReason(), "");
    EXPECT_TRUE(first->sendHello());
}

TEST(ConnectFailureTest, ClosingItselfLeavesNoReason) {
    StandInHost host(StandInHost::Behaviour::CloseOnFirstMessage, "host is busy");
    const auto client = SignalingClient::connect(host.address(), 5000);
    ASSERT_TRUE(client);
    // No message was sent, so the host has not closed and its "host is busy" must not turn up. A
    // close from this side ends the wait for an offer and leaves the reason empty.
    client->close();
    EXPECT_EQ(client->waitForOffer(1000), std::nullopt);
    EXPECT_EQ(client->endReason(), "");
}

// Runs the connect tool in a new network namespace (only loopback) and a new mount namespace
// whose name service reads /etc/hosts alone: a lookup there cannot send a single packet.
std::optional<std::string> connectInIsolation(const std::string& address) {
    const std::string nss = ::testing::TempDir() + "duetline-nsswitch-files-only.conf";
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before the shell mounts it.
    std::ofstream(nss) << "hosts: files\n";
    // The mount is made inside the new mount namespace, so the machine's own nsswitch.conf stays
    // as it is. Loopback starts down in a new network namespace and has to be brought up. The &&
    // chain keeps the tool from running if either step fails, and exec makes the tool's exit
    // status the shell's.
    const std::string command = "unshare -n -m sh -c 'mount --bind " + nss +
                                " /etc/nsswitch.conf && ip link set lo up && exec " +
                                DUETLINE_TOOLS_DIR "/signaling_connect_tool " + address +
                                " 5000' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
        output += chunk.data();
    }
    // Any non-zero status counts as a failed setup and drops the output. The tool therefore has to
    // exit with 0 even when it prints "failed: ...", or the test below could not read that text.
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

TEST(ConnectFailureTest, AnUnknownHostNameIsNamedAsSuch) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for the namespaces that keep the lookup on this machine";
    }
    // ".invalid" is reserved never to resolve; "localhost" is in /etc/hosts.
    const std::optional<std::string> unknown = connectInIsolation("no-such-host.invalid:8080");
    ASSERT_TRUE(unknown) << "could not run the tool in namespaces of its own";
    EXPECT_EQ(*unknown, "failed: host name not found\n");
    // Nothing listens in the fresh namespace, so a name that resolves gets as far as a refused
    // connection. The message repeats the name as typed, not the address it resolved to.
    const std::optional<std::string> known = connectInIsolation("localhost:9");
    ASSERT_TRUE(known);
    EXPECT_EQ(*known, "failed: no host listening at localhost:9\n");
}

}  // namespace
}  // namespace duetline
