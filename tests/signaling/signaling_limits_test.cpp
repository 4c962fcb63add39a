// The host's limits on connections that are not in its call: deadlines for the upgrade and
// for "hello", the cap that sheds the longest-idle connection, and the close that tells a
// further joiner the host is busy while the call's own connection is left alone.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lockout_support.h"
#include "signaling/signal_message.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_limits.h"
#include "signaling/signaling_server.h"
#include "signaling_test_peers.h"

namespace duetline {
namespace {

namespace net = testing::net;
namespace websocket = testing::websocket;
using testing::error_code;
using testing::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kOffer = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
const std::string kHello = makeSignalMessage("hello");

// Seconds from `start` until the server ends the connection on `fd` (it sends nothing unasked,
// so anything readable is its close or reset); empty if it is still open at `until`.
std::optional<double> secondsUntilEnded(int fd, Clock::time_point start, Clock::time_point until) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd poller{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&poller, 1, std::max(0, static_cast<int>(left.count()))) > 0) {
            return std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (left.count() <= 0) {
            return std::nullopt;
        }
    }
}

bool stillOpen(int fd) {
    return !secondsUntilEnded(fd, Clock::now(), Clock::now());
}

// A joiner driven with blocking calls, whose socket the test can watch.
class SyncPeer {
public:
    bool connect(uint16_t port) {
        error_code ec;
        ws_.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
        return !ec;
    }
    bool open(uint16_t port) {
        error_code ec;
        if (connect(port)) {
            ws_.handshake("127.0.0.1:" + std::to_string(port), "/signal", ec);
        }
        return !ec && ws_.is_open();
    }
    bool send(const std::string& text) {
        error_code ec;
        ws_.text(true);
        ws_.write(net::buffer(text), ec);
        return !ec;
    }
    // The next message, waiting at most 10 s for it to begin; empty once the connection ended
    // (reason() then tells how) or when nothing came.
    std::optional<std::string> read() {
        if (!secondsUntilEnded(fd(), Clock::now(), Clock::now() + 10s)) {
            return std::nullopt;
        }
        testing::beast::flat_buffer buffer;
        error_code ec;
        ws_.read(buffer, ec);
        if (ec) {
            return std::nullopt;
        }
        return testing::beast::buffers_to_string(buffer.data());
    }
    websocket::close_reason reason() const { return ws_.reason(); }
    int fd() { return ws_.next_layer().native_handle(); }

private:
    net::io_context io_;
    websocket::stream<tcp::socket> ws_{io_};
};

struct Host {
    std::unique_ptr<SignalingServer> server;
    uint16_t port = 0;
};

Host startHost(SignalingServer::AnswerHandler answers = nullptr,
               SignalingServer::CallCheck inCall = nullptr) {
    Host host;
    for (int attempt = 0; attempt < 20 && !host.server; ++attempt) {
        host.port = testing::freePort();
        host.server = SignalingServer::create(
            host.port, [] { return kOffer; }, answers, inCall);
    }
    return host;
}

// Every case runs at once on a thread of its own, watched for 10 s from its start.
TEST(SignalingLimitsTest, SlowUpgradesAndSilentJoinersAreClosed) {
    Host host = startHost();
    ASSERT_TRUE(host.server);
    const double upgrade = std::chrono::duration<double>(kUpgradeDeadline).count();
    const double hello = std::chrono::duration<double>(kHelloDeadline).count();
    enum class Act { Nothing, HalfRequest, Upgrade, UpgradeAndChatter, UpgradeAndHello };
    struct Case {
        const char* name;
        Act act;
        bool closed;       // whether the server closes it within the watch
        double notBefore;  // seconds it stays open at least
    };
    const Case cases[] = {
        {"connects and sends nothing", Act::Nothing, true, upgrade - 1},
        {"sends half a request", Act::HalfRequest, true, upgrade - 1},
        {"upgrades and stays silent", Act::Upgrade, true, hello - 1},
        {"upgrades and sends everything but hello", Act::UpgradeAndChatter, true, hello - 1},
        {"upgrades and says hello", Act::UpgradeAndHello, false, 10},
    };
    std::vector<std::optional<double>> ended(std::size(cases));
    std::vector<std::string> failures(std::size(cases));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(cases); ++i) {
        threads.emplace_back([&, i] {
            const Case& c = cases[i];
            SyncPeer peer;
            const Clock::time_point start = Clock::now();
            const Clock::time_point until = start + 10s;
            const bool upgrading = c.act != Act::Nothing && c.act != Act::HalfRequest;
            if (upgrading ? !peer.open(host.port) : !peer.connect(host.port)) {
                failures[i] = "no connection";
                return;
            }
            if (c.act == Act::HalfRequest) {
                const std::string half = "GET /signal HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgr";
                ::send(peer.fd(), half.data(), half.size(), MSG_NOSIGNAL);
            }
            if (c.act == Act::UpgradeAndHello &&
                (!peer.send(kHello) || peer.read() != makeSignalMessage("offer", kOffer))) {
                failures[i] = "no offer";
                return;
            }
            if (c.act == Act::UpgradeAndChatter) {
                // Ignored messages every half second: activity, but never a greeting.
                while (!ended[i] && Clock::now() < until) {
                    peer.send(R"({"type":"Hello"})");
                    ended[i] =
                        secondsUntilEnded(peer.fd(), start, std::min(until, Clock::now() + 500ms));
                }
                return;
            }
            ended[i] = secondsUntilEnded(peer.fd(), start, until);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(failures[i], "");
        EXPECT_EQ(ended[i].has_value(), cases[i].closed);
        if (ended[i]) {
            EXPECT_GE(*ended[i], cases[i].notBefore);
            std::printf("[ figures  ] %s: closed after %.2f s\n", cases[i].name, *ended[i]);
        }
    }
    // The server itself is unharmed.
    SyncPeer late;
    ASSERT_TRUE(late.open(host.port));
    ASSERT_TRUE(late.send(kHello));
    EXPECT_EQ(late.read(), makeSignalMessage("offer", kOffer));
}

// At the cap each newcomer costs the connection that got least far, the longest idle of those.
TEST(SignalingLimitsTest, CapShedsTheLongestIdleConnection) {
    Host host = startHost();
    ASSERT_TRUE(host.server);
    std::vector<std::unique_ptr<SyncPeer>> peers;
    for (size_t i = 0; i < kMaxPendingConnections; ++i) {
        peers.push_back(std::make_unique<SyncPeer>());
        ASSERT_TRUE(peers.back()->open(host.port)) << i;
    }
    // The first one greets, so the second is now the upgraded one idle longest.
    ASSERT_TRUE(peers[0]->send(kHello));
    ASSERT_EQ(peers[0]->read(), makeSignalMessage("offer", kOffer));

    // Each newcomer, and which earlier connection it costs: upgraded newcomers shed upgraded
    // connections in the order they went idle; a newcomer that never sends its request sheds
    // the longest idle upgraded one, and the next such newcomer sheds the first.
    const struct {
        bool upgrades;
        size_t shed;
    } newcomers[] = {{true, 1}, {true, 2}, {false, 3}, {false, kMaxPendingConnections + 2}};
    for (const auto& newcomer : newcomers) {
        peers.push_back(std::make_unique<SyncPeer>());
        ASSERT_TRUE(newcomer.upgrades ? peers.back()->open(host.port)
                                      : peers.back()->connect(host.port));
        // Shed at once when the newcomer is accepted; 5 s is only a bound for a slow machine.
        EXPECT_TRUE(secondsUntilEnded(peers[newcomer.shed]->fd(), Clock::now(), Clock::now() + 5s))
            << newcomer.shed;
    }
    std::vector<size_t> open;
    for (size_t i = 0; i < peers.size(); ++i) {
        if (stillOpen(peers[i]->fd())) {
            open.push_back(i);
        }
    }
    ASSERT_EQ(open.size(), kMaxPendingConnections);
    EXPECT_EQ(open[0], 0u);
    EXPECT_EQ(open[1], 4u);
    for (const size_t i : {size_t{0}, size_t{4}, kMaxPendingConnections + 1}) {
        ASSERT_TRUE(peers[i]->send(kHello)) << i;
        EXPECT_EQ(peers[i]->read(), makeSignalMessage("offer", kOffer)) << i;
    }
}

// A peer link takes one answer: "good" puts the host into the call, anything else is refused.
TEST(SignalingLimitsTest, HostInACallTurnsFurtherJoinersAwayAndKeepsTheCall) {
    testing::Inbox answers;
    std::atomic<bool> inCall{false};
    std::atomic<bool> taken{false};
    Host host = startHost(
        [&](const std::string& sdp) {
            if (sdp == "good" && !taken.exchange(true)) {
                inCall.store(true);
            }
            answers.push(sdp);
        },
        [&] { return inCall.load(); });
    ASSERT_TRUE(host.server);
    const std::string offer = makeSignalMessage("offer", kOffer);

    SyncPeer early;  // got the offer before the call began, never answered
    ASSERT_TRUE(early.open(host.port));
    ASSERT_TRUE(early.send(kHello));
    ASSERT_EQ(early.read(), offer);
    SyncPeer caller;
    ASSERT_TRUE(caller.open(host.port));
    ASSERT_TRUE(caller.send(kHello));
    ASSERT_EQ(caller.read(), offer);
    ASSERT_TRUE(caller.send(makeSignalMessage("answer", "garbage")));
    ASSERT_TRUE(caller.send(kHello));  // a refused answer leaves the host free
    ASSERT_EQ(caller.read(), offer);
    SyncPeer before;
    ASSERT_TRUE(before.open(host.port));
    ASSERT_TRUE(before.send(kHello));
    ASSERT_EQ(before.read(), offer);
    ASSERT_TRUE(caller.send(makeSignalMessage("answer", "good")));
    ASSERT_EQ(answers.waitFor(2), (std::vector<std::string>{"garbage", "good"}));

    // The joiner as the program makes it only learns that the connection closed.
    std::unique_ptr<SignalingClient> client =
        SignalingClient::connect("127.0.0.1:" + std::to_string(host.port), 5000);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->sendHello());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client->waitForOffer(60000), std::nullopt);
    EXPECT_LT(Clock::now() - start, 30s);

    SyncPeer late;
    ASSERT_TRUE(late.open(host.port));
    for (SyncPeer* turnedAway : {&late, &early}) {
        ASSERT_TRUE(turnedAway->send(kHello));
        EXPECT_EQ(turnedAway->read(), std::nullopt);
        EXPECT_EQ(turnedAway->reason().code, websocket::close_code::try_again_later);
        EXPECT_EQ(turnedAway->reason().reason, kHostBusyReason);
    }
    // An answer from a connection that got the offer before still reaches the call, which
    // refuses it; the host stays busy and that connection is not closed for it.
    ASSERT_TRUE(before.send(makeSignalMessage("answer", "second")));
    ASSERT_EQ(answers.waitFor(3).back(), "second");
    EXPECT_TRUE(stillOpen(before.fd()));

    // The call's connection outlives a crowd past the cap and every deadline.
    {
        test::IdleCrowd crowd(host.port, kMaxPendingConnections + 50);
        ASSERT_EQ(crowd.opened(), kMaxPendingConnections + 50);
        std::this_thread::sleep_for(kHelloDeadline + 500ms);
        EXPECT_TRUE(stillOpen(caller.fd()));
        ASSERT_TRUE(caller.send(kHello));
        EXPECT_EQ(caller.read(), offer);
        ASSERT_TRUE(caller.send(makeSignalMessage("answer", "again")));
        EXPECT_EQ(answers.waitFor(4).back(), "again");
    }

    // Once the call is over, joiners get the offer again.
    inCall.store(false);
    SyncPeer next;
    ASSERT_TRUE(next.open(host.port));
    ASSERT_TRUE(next.send(kHello));
    EXPECT_EQ(next.read(), offer);
}

}  // namespace
}  // namespace duetline
