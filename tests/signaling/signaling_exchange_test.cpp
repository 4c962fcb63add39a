/*
 * Runs the hello, offer and answer exchange between a real SignalingServer and SignalingClient
 * over loopback TCP, including refusals, time-outs, stops and teardown. RawPeer stands in for the
 * client where the exact messages matter, and ScriptedHost stands in for the server where it must
 * send something unusual. The server calls the test's callables from another thread, so what they
 * share with the test is atomic, locked or an Inbox, and is declared before the Host so that it
 * outlives the server. Tests that expect a wait to be cut short give it a long time-out and check
 * that far less time has passed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "signaling/signal_message.h"
#include "signaling/signaling_client.h"
#include "signaling/signaling_server.h"
#include "signaling_test_peers.h"

namespace duetline {
namespace {

using testing::Inbox;
using testing::RawPeer;
using testing::ScriptedHost;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The CRLF line ends are part of the test: they must be escaped in the JSON and come back
// unchanged, since the clients' offers are compared with this string byte for byte.
const std::string kOffer = "v=0\r\no=- 42 1 IN IP4 127.0.0.1\r\nm=application 9 UDP/DTLS/SCTP\r\n";

// `server` is null if no attempt succeeded, so tests assert it before going on. `port` keeps its
// number after `server` is reset, which lets a test bind the same port again.
struct Host {
    std::unique_ptr<SignalingServer> server;
    uint16_t port = 0;
};

// A real server on a port that was free; another program may grab it in between, so retry.
Host startHost(SignalingServer::OfferProvider offers, SignalingServer::AnswerHandler answers) {
    Host host;
    // Makes at most 20 attempts, each on a newly chosen port, and ends at the first server
    // created. The callables are passed as they are, not moved, because a later attempt needs them
    // again.
    for (int attempt = 0; attempt < 20 && !host.server; ++attempt) {
        host.port = testing::freePort();
        host.server = SignalingServer::create(host.port, offers, answers);
    }
    return host;
}

// The handler keeps a reference to `answers`, so the Inbox must outlive the server. Tests declare
// the Inbox first; locals are destroyed in reverse order, so the server goes before it.
Host startHost(Inbox& answers) {
    return startHost([] { return kOffer; },
                     [&answers](const std::string& sdp) { answers.push(sdp); });
}

std::string address(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// IPv6 is tried only where the machine has an IPv6 loopback, so the test still passes without one.
// Both addresses reach the same server.
TEST(SignalingExchangeTest, HelloOfferAnswerOverIpv4AndIpv6) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    std::vector<std::string> addresses = {address(host.port)};
    if (testing::ipv6LoopbackAvailable()) {
        addresses.push_back("[::1]:" + std::to_string(host.port));
    }
    for (size_t i = 0; i < addresses.size(); ++i) {
        std::unique_ptr<SignalingClient> client = SignalingClient::connect(addresses[i], 5000);
        ASSERT_TRUE(client) << addresses[i];
        EXPECT_TRUE(client->sendHello());
        EXPECT_EQ(client->waitForOffer(10000), kOffer);
        // The offer stays stored: asking again returns it without waiting.
        EXPECT_EQ(client->waitForOffer(0), kOffer);
        EXPECT_TRUE(client->sendAnswer("answer " + std::to_string(i) + "\r\n"));
        // The Inbox gathers answers across both connections, so the wait is for a running total:
        // the second address (i = 1) waits for two answers and compares the last, "answer 1\r\n".
        EXPECT_EQ(answers.waitFor(i + 1).back(), "answer " + std::to_string(i) + "\r\n");
        client->close();
        EXPECT_FALSE(client->sendAnswer("after close"));
        EXPECT_FALSE(client->sendHello());
    }
}

// Covers two hellos on one connection as well as hellos from separate clients: being answered once
// uses up neither the connection nor the offer.
TEST(SignalingExchangeTest, EveryHelloGetsTheSameOffer) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    RawPeer peer;
    ASSERT_TRUE(peer.open(host.port));
    const std::string hello = makeSignalMessage("hello");
    ASSERT_TRUE(peer.send(hello));
    ASSERT_TRUE(peer.send(hello));
    const std::string offer = makeSignalMessage("offer", kOffer);
    EXPECT_EQ(peer.read(), offer);
    EXPECT_EQ(peer.read(), offer);
    // The raw string is a backslash and a letter, twice, so this shows that the line ends travel
    // escaped and not as bare control bytes.
    EXPECT_NE(offer.find(R"(\r\n)"), std::string::npos);

    std::unique_ptr<SignalingClient> first = SignalingClient::connect(address(host.port), 5000);
    std::unique_ptr<SignalingClient> second = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->sendHello());
    EXPECT_TRUE(second->sendHello());
    EXPECT_EQ(first->waitForOffer(10000), kOffer);
    EXPECT_EQ(second->waitForOffer(10000), kOffer);
}

// The host listens before its offer is made: a "hello" that comes first is held, then
// answered once the offer is ready, and one held when the host goes away is let go at once.
TEST(SignalingExchangeTest, HelloBeforeTheOfferIsAnsweredOnceItIsReady) {
    // The server's thread reads `prepared` through the provider while the test changes it, hence
    // the lock. An empty string from the provider means that there is no offer yet.
    std::mutex mutex;
    std::string prepared;
    auto offers = [&] {
        std::lock_guard lock(mutex);
        return prepared;
    };
    Host host = startHost(offers, nullptr);
    ASSERT_TRUE(host.server);
    std::unique_ptr<SignalingClient> client = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(client);
    RawPeer peer;
    ASSERT_TRUE(peer.open(host.port));
    const std::string hello = makeSignalMessage("hello");
    EXPECT_TRUE(client->sendHello());
    ASSERT_TRUE(peer.send(hello));
    ASSERT_TRUE(peer.send(hello));
    // A wait that runs out leaves the client usable: its hello is still held by the host, and the
    // later waits on the same client go on from there.
    EXPECT_EQ(client->waitForOffer(300), std::nullopt);
    host.server->offerReady();  // nothing yet: they wait on
    EXPECT_EQ(client->waitForOffer(300), std::nullopt);
    {
        std::lock_guard lock(mutex);
        prepared = kOffer;
    }
    // One call answers every held hello, not one per connection: the client gets its offer, and
    // the raw peer, which sent two hellos, reads two.
    host.server->offerReady();
    EXPECT_EQ(client->waitForOffer(10000), kOffer);
    const std::string offer = makeSignalMessage("offer", kOffer);
    EXPECT_EQ(peer.read(), offer);
    EXPECT_EQ(peer.read(), offer);

    {
        // Emptying the string makes the host hold hellos again although it has already sent an
        // offer, because it asks the provider anew instead of keeping the earlier result.
        std::lock_guard lock(mutex);
        prepared.clear();
    }
    std::unique_ptr<SignalingClient> waiting = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->sendHello());
    EXPECT_EQ(waiting->waitForOffer(200), std::nullopt);
    host.server.reset();
    const Clock::time_point start = Clock::now();
    // The wait could last 60 s; ending within 30 s shows that the server's destruction ended it
    // and not the time-out.
    EXPECT_EQ(waiting->waitForOffer(60000), std::nullopt);
    EXPECT_LT(Clock::now() - start, 30s);
}

// Each ignored message is followed, on the same connection, by messages that are not
// ignored: the host handles one connection's messages in order, so anything it wrongly
// answered or handed on would show up before them.
TEST(SignalingExchangeTest, HostIgnoresWhatTheRulesIgnore) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    RawPeer peer;
    ASSERT_TRUE(peer.open(host.port));
    // The two entries marked binary hold otherwise valid messages, so the frame type alone is what
    // makes the host ignore them. The others are text frames with a wrong type, a wrong shape or
    // no valid JSON.
    const struct {
        std::string text;
        bool binary;
    } ignored[] = {
        {R"({"type":"Hello"})", false},
        {R"({"type":"hello "})", false},
        {R"({"type":"ANSWER","sdp":"x"})", false},
        {R"({"type":"answer","sdp":5})", false},
        {R"({"type":"offer","sdp":"x"})", false},
        {R"({"type":["hello"]})", false},
        {R"({"sdp":"x"})", false},
        {R"([{"type":"hello"}])", false},
        {"42", false},
        {R"("hello")", false},
        {"{not json", false},
        {"", false},
        {R"({"type":"hello"})", true},
        {R"({"sdp":"x","type":"answer"})", true},
    };
    for (const auto& message : ignored) {
        ASSERT_TRUE(peer.send(message.text, message.binary)) << message.text;
    }
    // An answer without sdp is accepted and reaches the handler as "", while the one above with a
    // number as sdp is ignored. Unknown members, such as "extra" in the next message, do no harm,
    // and a hello is answered whatever its sdp is.
    ASSERT_TRUE(peer.send(R"({"type":"answer"})"));
    ASSERT_TRUE(peer.send(R"({"type":"answer","sdp":"kept","extra":{"sdp":1}})"));
    ASSERT_TRUE(peer.send(R"({"type":"hello","sdp":5})"));
    EXPECT_EQ(peer.read(), makeSignalMessage("offer", kOffer));
    // The comparison covers the whole list, so an ignored answer that got through would appear
    // ahead of these two.
    EXPECT_EQ(answers.waitFor(2), (std::vector<std::string>{"", "kept"}));
}

// Each unusable message carries an sdp of its own where it has one, so a failure shows which of
// them was taken. The good offer comes last and must still be accepted after all of them.
TEST(SignalingExchangeTest, ClientTakesOnlyTextOffers) {
    ScriptedHost scripted(
        {
            {R"({"sdp":"binary","type":"offer"})", true},
            {R"({"sdp":"wrong case","type":"Offer"})", false},
            {R"({"sdp":"hello","type":"hello"})", false},
            {R"({"sdp":5,"type":"offer"})", false},
            {"[1]", false},
            {R"({"sdp":"good","type":"offer"})", false},
        },
        false);
    std::unique_ptr<SignalingClient> client =
        SignalingClient::connect(address(scripted.port()), 5000);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->sendHello());
    EXPECT_EQ(client->waitForOffer(10000), "good");
}

// An empty offer is still an offer: waitForOffer returns "" for it, and nullopt only when none
// came. The offer also has to be kept when the connection closes before the client asks for it.
TEST(SignalingExchangeTest, OfferWithoutSdpIsEmptyAndSurvivesTheClose) {
    ScriptedHost scripted({{R"({"type":"offer"})", false}}, true);
    std::unique_ptr<SignalingClient> client =
        SignalingClient::connect(address(scripted.port()), 5000);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->sendHello());
    EXPECT_EQ(client->waitForOffer(10000), "");
}

// The upgrade succeeds on these paths and the close comes after it, so open() is expected to be
// true and the read to fail. The path has to match exactly: a trailing slash, another case or a
// query string is enough to be turned away.
TEST(SignalingExchangeTest, WrongPathIsClosedRightAfterOpening) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    for (const char* path : {"/", "/signal/", "/Signal", "/signal?x=1", "/other/signal"}) {
        RawPeer peer;
        ASSERT_TRUE(peer.open(host.port, path)) << path;
        EXPECT_FALSE(peer.read()) << path;
        EXPECT_TRUE(peer.ended()) << path;
    }
}

TEST(SignalingExchangeTest, CreateFailsOnAPortInUse) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    EXPECT_EQ(SignalingServer::create(
                  host.port, [] { return kOffer; }, nullptr),
              nullptr);

    // Held by a plain IPv4 socket, bound but not listening.
    testing::net::io_context io;
    // The acceptor is opened and bound step by step because the constructor that takes an endpoint
    // would also listen. Port 0 lets the system pick a free port, which local_endpoint() then
    // reports.
    testing::tcp::acceptor holder(io);
    holder.open(testing::tcp::v4());
    holder.bind(testing::tcp::endpoint(testing::net::ip::address_v4::loopback(), 0));
    EXPECT_EQ(SignalingServer::create(
                  holder.local_endpoint().port(), [] { return kOffer; }, nullptr),
              nullptr);
}

// However its connections ended (the joiner closing first, a wrong path, garbage, or the
// server going away under open ones), the port is free for the next call's server at once.
TEST(SignalingExchangeTest, PortIsFreeAgainRightAfterTheServerIsDestroyed) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    std::unique_ptr<SignalingClient> closing = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(closing);
    EXPECT_TRUE(closing->sendHello());
    EXPECT_EQ(closing->waitForOffer(10000), kOffer);
    closing->close();
    // From here the server is the side that ends the connection. With TCP the side that closes
    // first usually keeps the port in TIME_WAIT, which can block a new bind, so these cases matter
    // most to the check at the end.
    RawPeer wrongPath;
    ASSERT_TRUE(wrongPath.open(host.port, "/"));
    EXPECT_FALSE(wrongPath.read());
    EXPECT_TRUE(testing::serverDropsAfter(host.port, "\x16\x03\x01 not http\r\n\r\n"));
    // Valid HTTP, but without the headers that ask for a WebSocket upgrade.
    EXPECT_TRUE(testing::serverDropsAfter(host.port, "GET /signal HTTP/1.1\r\nHost: x\r\n\r\n"));

    std::unique_ptr<SignalingClient> done = SignalingClient::connect(address(host.port), 5000);
    std::unique_ptr<SignalingClient> waiting = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(done && waiting);
    EXPECT_TRUE(done->sendHello());
    EXPECT_EQ(done->waitForOffer(10000), kOffer);
    // Both clients are still connected here: `done` has its offer, while `waiting` has sent no
    // hello.
    host.server.reset();
    // The waiting joiner learns at once that the host is gone: its wait never runs out.
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(waiting->waitForOffer(60000), std::nullopt);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(waiting->sendAnswer("late"));
    // The offer is stored in the client, so it can still be read after the host is gone.
    EXPECT_EQ(done->waitForOffer(0), kOffer);
    EXPECT_TRUE(SignalingServer::create(
        host.port, [] { return kOffer; }, nullptr));
}

TEST(SignalingExchangeTest, ConnectFailsWithoutWaitingWhenRefusedOrDropped) {
    testing::net::io_context io;
    testing::tcp::acceptor dropper(io);
    dropper.open(testing::tcp::v4());
    dropper.bind(testing::tcp::endpoint(testing::net::ip::address_v4::loopback(), 0));
    dropper.listen();
    // Accepts one connection and drops it at once, as the socket is closed when the lambda
    // returns. The error_code overload keeps a failed accept from throwing, which would end the
    // program from this thread.
    std::thread dropping([&] {
        testing::error_code ec;
        testing::tcp::socket socket = dropper.accept(ec);
    });
    // Nothing listens on the first port, so the connection is refused; the second is accepted and
    // then dropped before the upgrade is answered.
    for (const uint16_t port : {testing::freePort(), dropper.local_endpoint().port()}) {
        // A refusal or a dropped connection ends the wait: it never runs out.
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(SignalingClient::connect(address(port), 60000), nullptr) << port;
        EXPECT_LT(Clock::now() - start, 30s) << port;
    }
    dropping.join();
}

// A listener that never answers the upgrade: the wait runs out and the attempt under way is
// torn down with the client.
TEST(SignalingExchangeTest, ConnectTimesOutOnASilentListener) {
    testing::net::io_context io;
    testing::tcp::acceptor silent(io);
    silent.open(testing::tcp::v4());
    silent.bind(testing::tcp::endpoint(testing::net::ip::address_v4::loopback(), 0));
    silent.listen();
    for (const int timeoutMs : {0, 1, 20, 200}) {
        EXPECT_EQ(SignalingClient::connect(address(silent.local_endpoint().port()), timeoutMs),
                  nullptr)
            << timeoutMs;
    }
}

// The host sends its offer only in reply to a hello, so an open connection alone brings nothing. A
// time-out of 0 just looks whether an offer is stored.
TEST(SignalingExchangeTest, OfferWaitTimesOutWithoutHello) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    std::unique_ptr<SignalingClient> client = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->waitForOffer(100), std::nullopt);
    EXPECT_EQ(client->waitForOffer(0), std::nullopt);
}

// With no offer stored, the close itself must wake the waiting client, which then reports nullopt
// and refuses to send.
TEST(SignalingExchangeTest, ClosedConnectionEndsTheOfferWait) {
    ScriptedHost scripted({}, true);
    std::unique_ptr<SignalingClient> client =
        SignalingClient::connect(address(scripted.port()), 5000);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->sendHello());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(client->waitForOffer(60000), std::nullopt);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_FALSE(client->sendAnswer("late"));
}

// "End call" during set-up: a stop requested from another thread ends the joiner's waits at
// once instead of after their time-outs (a minute here). Each case stops its wait 100 ms in.
TEST(SignalingExchangeTest, StopRequestEndsEveryWaitAtOnce) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    testing::net::io_context io;
    testing::tcp::acceptor silent(io);  // takes the connection, never answers the upgrade
    silent.open(testing::tcp::v4());
    silent.bind(testing::tcp::endpoint(testing::net::ip::address_v4::loopback(), 0));
    silent.listen();

    enum class Wait { UpgradeOnASilentListener, OfferNeverSent };
    // Each case gets a stop_source of its own, because a stop request cannot be taken back and
    // would end the second case before it began.
    for (const Wait wait : {Wait::UpgradeOnASilentListener, Wait::OfferNeverSent}) {
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop.request_stop();
        });
        const Clock::time_point start = Clock::now();
        if (wait == Wait::UpgradeOnASilentListener) {
            EXPECT_EQ(SignalingClient::connect(address(silent.local_endpoint().port()), 60000,
                                               stop.get_token()),
                      nullptr);
        } else {
            // The token given to connect stays in force for the client's lifetime: waitForOffer
            // takes no token, yet the stop ends it, and sending fails afterwards.
            std::unique_ptr<SignalingClient> client =
                SignalingClient::connect(address(host.port), 5000, stop.get_token());
            ASSERT_TRUE(client);
            // No hello, so the host never sends the offer.
            EXPECT_EQ(client->waitForOffer(60000), std::nullopt);
            EXPECT_FALSE(client->sendAnswer("after the stop"));
        }
        // Generous for a loaded machine; the time-outs above are a minute.
        EXPECT_LT(Clock::now() - start, 5s) << static_cast<int>(wait);
        // Joined before `stop` goes out of scope, since the thread uses it by reference and
        // destroying a joinable std::thread ends the program.
        stopper.join();
    }

    // Asked to stop before it starts, the client does not even connect.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(SignalingClient::connect(address(host.port), 5000, stopped.get_token()), nullptr);
}

TEST(SignalingExchangeTest, ThrowingCallablesLeaveTheConnectionOpen) {
    std::atomic<int> offerCalls{0};
    std::atomic<int> answerCalls{0};
    Host host = startHost(
        [&]() -> std::string {
            // fetch_add returns the count before the call, so only the first hello meets the
            // exception; the second gets the offer.
            if (offerCalls.fetch_add(1) == 0) {
                throw std::runtime_error("not ready");
            }
            return kOffer;
        },
        [&](const std::string&) {
            answerCalls.fetch_add(1);
            throw std::runtime_error("rejected");
        });
    ASSERT_TRUE(host.server);
    RawPeer peer;
    ASSERT_TRUE(peer.open(host.port));
    const std::string hello = makeSignalMessage("hello");
    ASSERT_TRUE(peer.send(hello));
    ASSERT_TRUE(peer.send(makeSignalMessage("answer", "a")));
    ASSERT_TRUE(peer.send(hello));
    // Messages on one connection are handled in order, so once this offer arrives the failed hello
    // and the answer have been dealt with too. The counters below can then be compared exactly:
    // two offer calls, the first of them thrown away, and one answer call.
    EXPECT_EQ(peer.read(), makeSignalMessage("offer", kOffer));
    EXPECT_EQ(offerCalls.load(), 2);
    EXPECT_EQ(answerCalls.load(), 1);
}

// Destruction waits for a callable that is running and lets none start afterwards, while
// joiners keep sending.
TEST(SignalingExchangeTest, DestroyingServerMidExchangeIsClean) {
    std::atomic<bool> destroyed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    Host host = startHost(
        [&] {
            calls.fetch_add(1);
            // `destroyed` is set only after the server's destructor has returned, so a call that
            // sees it true was started too late.
            if (destroyed.load()) {
                lateCalls.fetch_add(1);
            }
            // Makes each call last long enough that the destruction is likely to begin while one
            // is running.
            std::this_thread::sleep_for(5ms);
            return kOffer;
        },
        nullptr);
    ASSERT_TRUE(host.server);
    std::vector<std::unique_ptr<SignalingClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(SignalingClient::connect(address(host.port), 5000));
        ASSERT_TRUE(clients.back());
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        // The sender goes on after the server is gone, so its results are ignored: sends are bound
        // to fail by then. The round limit ends the thread even if `stop` is never set.
        for (int round = 0; round < 2000 && !stop.load(); ++round) {
            for (auto& client : clients) {
                client->sendHello();
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // Waits up to about 10 s for three calls, so that the server is destroyed in the middle of an
    // exchange and not before it has begun.
    for (int wait = 0; wait < 10000 && calls.load() < 3; ++wait) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(calls.load(), 3);
    host.server.reset();
    destroyed.store(true);
    // Gives a call that wrongly starts after the destruction time to show up in `lateCalls`, while
    // hellos are still being sent.
    std::this_thread::sleep_for(50ms);
    stop.store(true);
    sender.join();
    EXPECT_EQ(lateCalls.load(), 0);
}

TEST(SignalingExchangeTest, DestroyingConnectedClientsIsClean) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    // Even rounds destroy a client that has just sent a hello, odd rounds one that is already
    // closed, ten of each. The client after the loop shows that the host still serves joiners.
    for (int round = 0; round < 20; ++round) {
        std::unique_ptr<SignalingClient> client =
            SignalingClient::connect(address(host.port), 5000);
        ASSERT_TRUE(client);
        if (round % 2 == 0) {
            client->sendHello();  // destroyed with the offer possibly on its way
        } else {
            client->close();
        }
    }
    std::unique_ptr<SignalingClient> client = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->sendHello());
    EXPECT_EQ(client->waitForOffer(10000), kOffer);
}

TEST(SignalingExchangeTest, BadPeersDoNotDisturbGoodOnes) {
    Inbox answers;
    Host host = startHost(answers);
    ASSERT_TRUE(host.server);
    const std::string hello = makeSignalMessage("hello");
    const std::string offer = makeSignalMessage("offer", kOffer);

    // These 200 good peers connect before the bad ones arrive and send their hellos only after
    // them, so they show that connections already open are not harmed.
    std::vector<std::unique_ptr<RawPeer>> crowd;
    for (int i = 0; i < 200; ++i) {
        crowd.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(crowd.back()->open(host.port)) << i;
    }

    testing::net::io_context io;
    const testing::tcp::endpoint endpoint(testing::net::ip::address_v4::loopback(), host.port);
    testing::tcp::socket garbage(io);
    garbage.connect(endpoint);
    testing::net::write(garbage,
                        testing::net::buffer(std::string("\x16\x03\x01\xff\xff garbage\r\n\r\n")));
    testing::tcp::socket plainHttp(io);
    plainHttp.connect(endpoint);
    testing::net::write(
        plainHttp,
        testing::net::buffer(std::string("GET /signal HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    // The request stops inside a header and is never finished. This socket and the two before it
    // stay open until the test ends, so the host serves the good peers while these are still
    // around.
    testing::tcp::socket halfRequest(io);
    halfRequest.connect(endpoint);
    testing::net::write(halfRequest,
                        testing::net::buffer(std::string("GET /signal HTTP/1.1\r\nHo")));
    {
        testing::tcp::socket abrupt(io);
        abrupt.connect(endpoint);
        // Linger with a time of 0 makes the close at the end of this block send a reset instead of
        // an orderly end.
        abrupt.set_option(testing::net::socket_base::linger(true, 0));
    }
    // Sends 5 << 20 bytes, which is 5 MiB, in one message. The result of send() is not checked,
    // because the host may end the connection while the message is still on its way.
    RawPeer flooder;
    ASSERT_TRUE(flooder.open(host.port));
    // Refused at the size limit, so the connection ends; taken in whole, the message would
    // merely be ignored and the connection would stay open.
    flooder.send(std::string(5 << 20, 'x'));
    EXPECT_FALSE(flooder.read());
    EXPECT_TRUE(flooder.ended());

    // All the hellos go out before the first reply is read, so the host has many peers to answer
    // at once.
    for (auto& peer : crowd) {
        ASSERT_TRUE(peer->send(hello));
    }
    for (size_t i = 0; i < crowd.size(); ++i) {
        EXPECT_EQ(crowd[i]->read(), offer) << i;
    }
    std::unique_ptr<SignalingClient> joiner = SignalingClient::connect(address(host.port), 5000);
    ASSERT_TRUE(joiner);
    EXPECT_TRUE(joiner->sendHello());
    EXPECT_EQ(joiner->waitForOffer(10000), kOffer);
    EXPECT_TRUE(joiner->sendAnswer("good answer"));
    // The list must hold this answer alone, so nothing the bad peers sent was handed on as an
    // answer.
    EXPECT_EQ(answers.waitFor(1), std::vector<std::string>{"good answer"});
}

}  // namespace
}  // namespace duetline
