/*
 * The tests drive PeerLink objects through a whole call inside a private network namespace: offer,
 * answer, messages, refusals, cancelling, closing and destruction. A connection follows a fixed
 * order: the offerer opens the audio channel and creates an offer, the answerer applies it and
 * creates an answer, the offerer applies that, and both wait until open before sending has to
 * succeed. LinkEndpoint wraps each link and records what its callbacks report, so a test waits for
 * an event and then compares counts and messages. The links of this process share one DTLS
 * certificate, which is why fingerprints are compared with a single process-wide value. Measured
 * times are printed, and only a few of them are also checked against a limit.
 */
#include "peer/peer_link.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "link_endpoint.h"
#include "peer/dtls_certificate.h"
#include "peer/local_sdp.h"
#include "support/private_network.h"

namespace duetline {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::LinkEndpoint;

// Before main, while the process has one thread, so every thread GStreamer starts later lives
// in the namespace too.
const bool kPrivateNetwork = test::enterPrivateNetwork();

// GTEST_SKIP returns from the function it is expanded in, so this has to be a macro used directly
// in the test body; inside a helper function it would leave only the helper. It comes first in a
// test, before any link exists.
#define REQUIRE_PRIVATE_NETWORK()                                                   \
    if (!kPrivateNetwork) {                                                         \
        GTEST_SKIP() << "no private network namespace (needs root and unshare -n)"; \
    }

// The steady clock keeps the result right when the wall clock is changed, and the double keeps
// fractions: 1500 microseconds give 1.5.
double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Nothing is gathered or connected here, so the test also runs without the private namespace. The
// last check creates a link from the unchanged settings, which shows that the two null results
// come from the STUN and TURN entries and not from the base configuration.
TEST(PeerLinkTest, CreateFailsOnBadIceSettings) {
    AppConfig malformed = test::hostOnlyConfig();
    malformed.stun = {"stun:"};
    EXPECT_EQ(PeerLink::create(malformed), nullptr);
    AppConfig noCredentials = test::hostOnlyConfig();
    noCredentials.turn = TurnSettings{true, "turn:10.77.0.1", "", ""};
    EXPECT_EQ(PeerLink::create(noCredentials), nullptr);
    EXPECT_NE(PeerLink::create(test::hostOnlyConfig()), nullptr);
}

TEST(PeerLinkTest, CarriesMessagesBothWaysInOrderAndReportsClose) {
    REQUIRE_PRIVATE_NETWORK();
    LinkEndpoint offerer;
    LinkEndpoint answerer;
    ASSERT_TRUE(offerer.link && answerer.link);
    const Bytes early = {0xEE};
    EXPECT_FALSE(answerer.link->send(early.data(), early.size()));  // no channel yet
    ASSERT_TRUE(offerer.link->openAudioChannel());
    ASSERT_TRUE(offerer.link->openAudioChannel());                 // keeps the one channel
    EXPECT_FALSE(offerer.link->send(early.data(), early.size()));  // not open

    const auto start = std::chrono::steady_clock::now();
    // createOffer returns only once gathering is over, so the text already holds the candidates
    // and one exchange of descriptions is enough. The address check below relies on that.
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer.has_value());
    std::printf("createOffer (certificate, gathering): %.0f ms\n", msSince(start));
    EXPECT_NE(offer->find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel"), std::string::npos);
    EXPECT_NE(offer->find(test::privateAddress()), std::string::npos) << *offer;
    EXPECT_EQ(offer->find("tcptype"), std::string::npos) << "ICE over TCP is off";
    ASSERT_TRUE(answerer.link->applyOffer(*offer));
    // Applying the offer alone does not open the channel; sending stays refused until the
    // transport is connected.
    EXPECT_FALSE(answerer.link->send(early.data(), early.size()));
    const std::optional<std::string> answer = answerer.link->createAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(offerer.link->applyAnswer(*answer));
    // Each side learns of the opening by itself, so both are awaited. With only one wait, the
    // first send from the other side could still be refused and fail the test.
    ASSERT_TRUE(offerer.waitOpen());
    ASSERT_TRUE(answerer.waitOpen());
    std::printf("offer to both open: %.0f ms\n", msSince(start));

    // The messages go out in one burst without pauses, far more in one direction than in the
    // other, so order and completeness are tested while a backlog may exist.
    constexpr size_t kCount = 300;
    for (size_t i = 0; i < kCount; ++i) {
        const Bytes message = test::patternMessage(i);
        ASSERT_TRUE(answerer.link->send(message.data(), message.size())) << i;
    }
    for (size_t i = 0; i < 20; ++i) {
        const Bytes message = test::patternMessage(i);
        ASSERT_TRUE(offerer.link->send(message.data(), message.size())) << i;
    }
    // A true result from send means the message was accepted, not that it has arrived, so the
    // counts are awaited before contents are compared.
    ASSERT_TRUE(offerer.waitMessages(kCount));
    ASSERT_TRUE(answerer.waitMessages(20));
    const std::vector<Bytes> atOfferer = offerer.receivedMessages();
    ASSERT_EQ(atOfferer.size(), kCount);  // nothing refused before the opening arrives late
    for (size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(atOfferer[i], test::patternMessage(i)) << i;
    }
    const std::vector<Bytes> atAnswerer = answerer.receivedMessages();
    // The offerer's one early send was refused. Had it been queued instead, there would be 21
    // messages here and the first would be 0xEE, not the 0x00 of pattern message 0.
    ASSERT_EQ(atAnswerer.size(), 20u);
    EXPECT_EQ(atAnswerer[0], Bytes{0x00});

    const std::string offererSees = offerer.link->remoteAddress();
    const std::string answererSees = answerer.link->remoteAddress();
    // The IPv4 address: the veth pair's IPv6 link-local ones are not offered.
    EXPECT_NE(answer->find(" " + test::addressHost(offererSees) + " "), std::string::npos)
        << offererSees;
    EXPECT_NE(offer->find(" " + test::addressHost(answererSees) + " "), std::string::npos)
        << answererSees;
    std::printf("remote addresses: %s / %s\n", offererSees.c_str(), answererSees.c_str());

    // The start is taken before both close() calls, so the printed time covers the repeated call
    // too, which has to be harmless.
    const auto closeStart = std::chrono::steady_clock::now();
    offerer.link->close();
    offerer.link->close();
    const double closeCallMs = msSince(closeStart);
    ASSERT_TRUE(answerer.waitClosed(3s));
    // This uses the moment the endpoint recorded in its callback, so the time the waiting thread
    // needs to wake up is not counted.
    const double noticedMs =
        std::chrono::duration<double, std::milli>(answerer.closedTime() - closeStart).count();
    std::printf("close() took %.1f ms; the other side's onClosed after %.1f ms\n", closeCallMs,
                noticedMs);
    EXPECT_EQ(offerer.closeCount(), 0);  // the side that closed hears nothing after close()
    EXPECT_FALSE(offerer.link->send(early.data(), early.size()));
    EXPECT_FALSE(answerer.link->send(early.data(), early.size()));
    EXPECT_EQ(offerer.link->remoteAddress(), "");
    // A second report would come shortly after the first. Without this pause the count could be
    // read as 1 before the duplicate arrived.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(answerer.closeCount(), 1);  // channel and connection both end: reported once
}

// Counts GLib warnings and criticals, which webrtcbin raises on some inputs it cannot handle.
class GLibWarningCounter {
public:
    GLibWarningCounter() {
        // The handler is set for the whole process and receives a pointer to count_, so this
        // object must stay alive, at the same address, until the destructor puts the previous
        // handler back. Two counters have to be destroyed in reverse order of creation for the
        // right handler to return.
        previous_ = g_log_set_default_handler(&GLibWarningCounter::handle, &count_);
    }
    ~GLibWarningCounter() { g_log_set_default_handler(previous_, nullptr); }
    int count() const { return count_.load(); }

private:
    static void handle(const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
        // The level is a bit mask that can carry flags besides the severity, so it is tested with
        // & and not compared for equality. Messages of other levels are dropped while this handler
        // is installed. GLib may log from any thread, hence the atomic counter.
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
            static_cast<std::atomic<int>*>(data)->fetch_add(1);
            std::fprintf(stderr, "GLib: %s\n", message != nullptr ? message : "");
        }
    }
    std::atomic<int> count_{0};
    GLogFunc previous_ = nullptr;
};

TEST(PeerLinkTest, RejectsInvalidRemoteDescriptions) {
    // Declared before the endpoints and therefore destroyed after them, so messages logged during
    // their teardown still go to a live counter.
    GLibWarningCounter warnings;
    LinkEndpoint answerer;
    LinkEndpoint offerer;
    ASSERT_TRUE(answerer.link && offerer.link);
    ASSERT_TRUE(offerer.link->openAudioChannel());
    // The valid offer is made first, so the offerer is really waiting for an answer when the bad
    // ones arrive, and the same offer can be used afterwards to show that nothing was damaged.
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer.has_value());
    // The binary case gives its length explicitly because it contains a zero byte; built from the
    // literal alone, the string would end after two bytes instead of four.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"garbage", "garbage"},
        {"binary", std::string("\x01\x02\x00\xff", 4)},
        {"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
        {"audio only",
         "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
         "c=IN IP4 0.0.0.0\r\na=rtpmap:111 OPUS/48000/2\r\n"},
        {"wrong version",
         "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
    };
    // Every text is tried as an offer and as an answer on the same two links, so a refusal that
    // left something half applied would show up in a later case or in the connection at the end.
    for (const auto& [name, sdp] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(answerer.link->applyOffer(sdp));
        EXPECT_FALSE(offerer.link->applyAnswer(sdp));
    }
    // Refusing is not enough: the bad text must not reach a point where GLib logs a warning. The
    // count is read before the valid exchange, so it covers link creation, the offer and the
    // refused inputs.
    EXPECT_EQ(warnings.count(), 0);
    // The refusals have been checked by now and need no network. Only the connection below does,
    // so the test ends here as passed, not as skipped.
    if (!kPrivateNetwork) {
        return;
    }
    // Both still work after refusing all of those.
    ASSERT_TRUE(answerer.link->applyOffer(*offer));
    const std::optional<std::string> answer = answerer.link->createAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(offerer.link->applyAnswer(*answer));
    EXPECT_TRUE(offerer.waitOpen());
    EXPECT_TRUE(answerer.waitOpen());
}

// A third link answers the same offer with a description that is valid in itself. Both answers
// announce the same process certificate, so the fingerprint cannot be what tells them apart; the
// second is refused because an answer is already in place.
TEST(PeerLinkTest, SecondAnswerIsRefusedAndTheCallKeepsFlowing) {
    REQUIRE_PRIVATE_NETWORK();
    LinkEndpoint offerer;
    LinkEndpoint answerer;
    LinkEndpoint intruder;
    ASSERT_TRUE(intruder.link);
    ASSERT_TRUE(offerer.link && answerer.link && intruder.link);
    ASSERT_TRUE(offerer.link->openAudioChannel());
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer.has_value());
    ASSERT_TRUE(answerer.link->applyOffer(*offer));
    ASSERT_TRUE(intruder.link->applyOffer(*offer));
    const std::optional<std::string> answer = answerer.link->createAnswer();
    const std::optional<std::string> second = intruder.link->createAnswer();
    ASSERT_TRUE(answer.has_value() && second.has_value());
    ASSERT_TRUE(offerer.link->applyAnswer(*answer));
    ASSERT_TRUE(offerer.waitOpen());
    ASSERT_TRUE(answerer.waitOpen());

    EXPECT_FALSE(offerer.link->applyAnswer(*second));
    // Even the answer already in use is refused a second time, so applying an answer is not
    // idempotent.
    EXPECT_FALSE(offerer.link->applyAnswer(*answer));
    // webrtcbin's own words for the refusal are kept, for the failure text.
    EXPECT_EQ(offerer.link->lastError().rfind("set-remote-description: ", 0), 0u)
        << offerer.link->lastError();
    // The messages are sent after the refusals, so their arrival shows that the running transport
    // was left alone. The last one received must be pattern message 199.
    constexpr size_t kCount = 200;
    for (size_t i = 0; i < kCount; ++i) {
        const Bytes message = test::patternMessage(i);
        ASSERT_TRUE(answerer.link->send(message.data(), message.size())) << i;
    }
    ASSERT_TRUE(offerer.waitMessages(kCount));
    EXPECT_EQ(offerer.receivedMessages().back(), test::patternMessage(kCount - 1));
    EXPECT_EQ(offerer.closeCount(), 0);
    EXPECT_EQ(answerer.closeCount(), 0);
    EXPECT_EQ(intruder.openCount(), 0);
}

// The fingerprint line of an SDP changed as one who copies or forges it would: the certificate
// the DTLS handshake then presents no longer matches what the description announced.
std::string withFingerprintLine(const std::string& sdp, const std::string& replacement) {
    // Splitting at the newline leaves the carriage return on each line. It is carried over to a
    // replaced line, so the result keeps the line endings of the input. Every fingerprint line is
    // handled, wherever it stands; an empty replacement removes it.
    std::istringstream lines(sdp);
    std::string line;
    std::string result;
    while (std::getline(lines, line)) {
        if (line.rfind("a=fingerprint:", 0) == 0) {
            if (replacement.empty()) {
                continue;
            }
            // Calling back() is valid here because the line starts with the prefix and so is not
            // empty. The right side is computed before the assignment, so it still sees the old
            // ending.
            line = replacement + (line.back() == '\r' ? "\r" : "");
        }
        result += line + "\n";
    }
    return result;
}

std::string flippedFingerprint(const std::string& sdp) {
    // The process certificate is the one the answerer announces, so this is the value found in the
    // answer.
    const std::string own = processDtlsCertificate().sha256Fingerprint;
    std::string other = own;
    // The result stays well-formed hexadecimal and always differs from the original: a leading A
    // becomes B, and any other digit becomes A, so 3F:... turns into AF:.... Only the comparison
    // with the presented certificate can fail, not the parsing.
    other[0] = other[0] == 'A' ? 'B' : 'A';
    return withFingerprintLine(sdp, "a=fingerprint:sha-256 " + other);
}

// Every link holds the certificate the peer presents against the fingerprint its description
// announced, before the channel counts as open: a mismatch is refused, nothing it sends is
// delivered and nothing is sent to it. A matching peer's certificate is kept.
TEST(PeerLinkTest, APeerWhoseCertificateIsNotTheAnnouncedOneIsRefused) {
    REQUIRE_PRIVATE_NETWORK();
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing and convert
        // to it.
        std::string (*tamper)(const std::string& sdp);
    };
    const Case cases[] = {
        {"one digit changed", &flippedFingerprint},
        {"no fingerprint", [](const std::string& sdp) { return withFingerprintLine(sdp, ""); }},
        {"only an unknown algorithm",
         [](const std::string& sdp) {
             return withFingerprintLine(sdp, "a=fingerprint:md5 00:11:22:33");
         }},
    };
    for (const Case& tampered : cases) {
        SCOPED_TRACE(tampered.name);
        LinkEndpoint offerer;
        LinkEndpoint answerer;
        ASSERT_TRUE(offerer.link && answerer.link);
        ASSERT_TRUE(offerer.link->openAudioChannel());
        const std::optional<std::string> offer = offerer.link->createOffer();
        ASSERT_TRUE(offer && answerer.link->applyOffer(*offer));
        const std::optional<std::string> answer = answerer.link->createAnswer();
        ASSERT_TRUE(answer.has_value());
        // webrtcbin itself takes a description without a fingerprint; the check does not.
        if (!offerer.link->applyAnswer(tampered.tamper(*answer))) {
            // A refusal at this earlier step also keeps the forged peer out, so the case counts as
            // passed and the later checks, which need an applied answer, are left out.
            std::printf("%s: refused by webrtcbin already\n", tampered.name);
            continue;
        }
        // Only the offerer got the altered text, so the rejection is expected on its side. The
        // answerer holds the genuine offer and has no reason to refuse.
        ASSERT_TRUE(offerer.waitRejected(std::chrono::seconds(10)));
        EXPECT_EQ(offerer.openCount(), 0);
        EXPECT_EQ(offerer.rejectCount(), 1);
        EXPECT_TRUE(offerer.waitClosed(std::chrono::seconds(1)));
        EXPECT_TRUE(offerer.link->peerCertificate().empty());
        const Bytes message = test::patternMessage(1);
        EXPECT_FALSE(offerer.link->send(message.data(), message.size()));
        // The answerer may or may not see its channel open, since the offerer's check ends the
        // link. If it does, it sends one message, which the offerer must not deliver.
        if (answerer.waitOpen(std::chrono::seconds(2))) {
            answerer.link->send(message.data(), message.size());
        }
        // Gives a wrongly delivered message time to arrive; checked at once, the list could be
        // empty just because the message was still on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(offerer.receivedMessages().empty());
    }

    // The control case: with unaltered descriptions neither side rejects, and each keeps the
    // other's certificate. Both fingerprints equal the same value because both links live in this
    // process.
    LinkEndpoint offerer;
    LinkEndpoint answerer;
    ASSERT_TRUE(connectPair(offerer, answerer));
    EXPECT_EQ(offerer.rejectCount() + answerer.rejectCount(), 0);
    EXPECT_EQ(certificateFingerprint(offerer.link->peerCertificate()),
              processDtlsCertificate().sha256Fingerprint);
    EXPECT_EQ(certificateFingerprint(answerer.link->peerCertificate()),
              processDtlsCertificate().sha256Fingerprint);
}

TEST(PeerLinkTest, CloseWhileGatheringReturnsPromptly) {
    REQUIRE_PRIVATE_NETWORK();
    // A STUN server on a closed port of the namespace keeps gathering busy for seconds.
    AppConfig config = test::hostOnlyConfig();
    config.stun = {"stun:" + test::privateAddress() + ":3479"};

    {
        // Untouched, gathering gives up on the server within the cap and the offer still holds
        // the host candidate.
        LinkEndpoint offerer(config);
        ASSERT_TRUE(offerer.link && offerer.link->openAudioChannel());
        const auto start = std::chrono::steady_clock::now();
        const std::optional<std::string> offer = offerer.link->createOffer();
        std::printf("createOffer with an unanswered STUN server: %.0f ms\n", msSince(start));
        ASSERT_TRUE(offer.has_value());
        EXPECT_NE(offer->find("typ host"), std::string::npos);
    }
    for (int round = 0; round < 3; ++round) {
        LinkEndpoint offerer(config);
        ASSERT_TRUE(offerer.link && offerer.link->openAudioChannel());
        // The starting value is not empty, so an empty result later proves that createOffer
        // returned one and was not simply never assigned.
        std::optional<std::string> offer = std::string("unset");
        std::atomic<bool> returned{false};
        std::thread describer([&] {
            offer = offerer.link->createOffer();
            returned.store(true);
        });
        // The rounds close after 0, 150 and 300 ms. In round 0 close() may even run before
        // createOffer has begun; the result has to be the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * round));
        const auto start = std::chrono::steady_clock::now();
        offerer.link->close();
        // The join lies inside the measured time, so a createOffer that kept waiting would show in
        // it. It also has to come before offer is read, because that variable is not atomic.
        describer.join();
        std::printf("round %d: close() plus the pending createOffer: %.0f ms\n", round,
                    msSince(start));
        EXPECT_TRUE(returned.load());
        EXPECT_FALSE(offer.has_value());
        // Closing is final: the link neither describes itself nor opens a channel afterwards.
        EXPECT_FALSE(offerer.link->createOffer().has_value());
        EXPECT_FALSE(offerer.link->openAudioChannel());
    }
}

std::vector<std::string> candidateLines(const std::string& sdp) {
    std::vector<std::string> lines;
    std::istringstream text(sdp);
    std::string line;
    while (std::getline(text, line)) {
        // getline leaves the carriage return in place; it is removed so that callers see the bare
        // candidate line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("a=candidate:", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool namespaceHasLinkLocalAddress() {
    ifaddrs* list = nullptr;
    // On failure the answer is false, which makes the calling test fail its precondition instead
    // of passing with nothing to leave out.
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool found = false;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface entry may have no address, so the pointer is checked before the family, and
        // the family before the cast. The loop runs to its end without an early return, so the
        // list is freed in one place.
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            found = found || IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr);
        }
    }
    freeifaddrs(list);
    return found;
}

TEST(PeerLinkTest, OffersAndAnswersCarryOnlyDialableCandidatesAndTheirOwnFingerprint) {
    REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(namespaceHasLinkLocalAddress()) << "nothing to leave out";
    LinkEndpoint offerer;
    LinkEndpoint answerer;
    ASSERT_TRUE(offerer.link && answerer.link && offerer.link->openAudioChannel());
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer && answerer.link->applyOffer(*offer));
    const std::optional<std::string> answer = answerer.link->createAnswer();
    ASSERT_TRUE(answer && offerer.link->applyAnswer(*answer));
    const std::string fingerprint = processDtlsCertificate().sha256Fingerprint;
    ASSERT_FALSE(fingerprint.empty());
    struct Description {
        const char* name;
        // A reference, not a copy: it refers to the offer and answer strings of the test, which
        // outlive the loop.
        const std::string& sdp;
    };
    for (const Description& description :
         {Description{"offer", *offer}, Description{"answer", *answer}}) {
        SCOPED_TRACE(description.name);
        const std::vector<std::string> candidates = candidateLines(description.sdp);
        bool privateHost = false;
        for (const std::string& line : candidates) {
            EXPECT_FALSE(isLinkLocalCandidate(line)) << line;
            // The address and the host type must stand on the same line; found on two different
            // candidates they would prove nothing.
            privateHost = privateHost ||
                          (line.find(" " + test::privateAddress() + " ") != std::string::npos &&
                           line.find("typ host") != std::string::npos);
        }
        EXPECT_TRUE(privateHost) << description.sdp;
        // The line ending is part of the search, so the line must stop right after the
        // fingerprint.
        EXPECT_NE(description.sdp.find("a=fingerprint:sha-256 " + fingerprint + "\r\n"),
                  std::string::npos)
            << description.sdp;
    }
    // The peer's DTLS checks the certificate against that fingerprint (aiortc does; the
    // interop tests connect to it); here the pair must connect with it as well.
    ASSERT_TRUE(offerer.waitOpen());
    ASSERT_TRUE(answerer.waitOpen());
    EXPECT_EQ(test::addressHost(offerer.link->remoteAddress()), test::privateAddress());
}

TEST(PeerLinkTest, CancelEndsEveryWaitAtOnceFromAnyThread) {
    REQUIRE_PRIVATE_NETWORK();
    // A STUN server on a closed port of the namespace keeps gathering busy for seconds: left
    // alone, createOffer would return an offer (see CloseWhileGatheringReturnsPromptly).
    AppConfig config = test::hostOnlyConfig();
    config.stun = {"stun:" + test::privateAddress() + ":3479"};
    // In the first case cancel interrupts a wait in progress. In the other two the link is
    // cancelled, or closed and then cancelled, before createOffer is called, so the call must not
    // start waiting at all.
    enum class When { DuringGathering, BeforeCreateOffer, AfterClose };
    for (When when : {When::DuringGathering, When::BeforeCreateOffer, When::AfterClose}) {
        SCOPED_TRACE(static_cast<int>(when));
        LinkEndpoint offerer(config);
        ASSERT_TRUE(offerer.link && offerer.link->openAudioChannel());
        if (when == When::AfterClose) {
            offerer.link->close();
        }
        if (when != When::DuringGathering) {
            offerer.link->cancel();
        }
        std::optional<std::string> offer = std::string("unset");
        std::thread describer([&] { offer = offerer.link->createOffer(); });
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        if (when == When::DuringGathering) {
            std::this_thread::sleep_for(200ms);
            // The start is taken again after the pause, so the printed time leaves out the 200 ms
            // that only let gathering get under way.
            start = std::chrono::steady_clock::now();
            // This thread neither created the link nor waits in createOffer. Joining it at once
            // means cancel() has returned before the test goes on.
            std::thread([&] { offerer.link->cancel(); }).join();
        }
        describer.join();
        std::printf("cancel (case %d) to createOffer returning: %.1f ms\n", static_cast<int>(when),
                    msSince(start));
        EXPECT_FALSE(offer.has_value());
        offerer.link->cancel();  // idempotent
        EXPECT_FALSE(offerer.link->createOffer().has_value());
        EXPECT_FALSE(offerer.link->applyOffer("v=0\r\n"));
        // Together with the AfterClose case this runs cancel and close in both orders, and each
        // must be accepted after the other.
        offerer.link->close();
        offerer.link->cancel();
    }
}

// cancel ends the waits of the link but must not take away close()'s ability to notify the other
// side.
TEST(PeerLinkTest, CancelThenCloseInACallStillTellsThePeer) {
    REQUIRE_PRIVATE_NETWORK();
    LinkEndpoint offerer;
    LinkEndpoint answerer;
    ASSERT_TRUE(offerer.link && answerer.link && offerer.link->openAudioChannel());
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer && answerer.link->applyOffer(*offer));
    const std::optional<std::string> answer = answerer.link->createAnswer();
    ASSERT_TRUE(answer && offerer.link->applyAnswer(*answer));
    ASSERT_TRUE(offerer.waitOpen());
    ASSERT_TRUE(answerer.waitOpen());
    // As "End call" does: cancel, then close without waiting for the channel to close.
    const auto start = std::chrono::steady_clock::now();
    offerer.link->cancel();
    offerer.link->close();
    const double closeMs = msSince(start);
    // Far sooner than the keepalive checks would notice (VanishedPeerIsEventuallyReportedClosed).
    ASSERT_TRUE(answerer.waitClosed(3s));
    std::printf("cancel() + close() took %.1f ms; the other side's onClosed after %.1f ms\n",
                closeMs,
                std::chrono::duration<double, std::milli>(answerer.closedTime() - start).count());
}

TEST(PeerLinkTest, UnresolvableStunNameEndsGatheringWithTheHostCandidates) {
    REQUIRE_PRIVATE_NETWORK();
    // .invalid never resolves (RFC 6761), and nothing here can reach a resolver anyway.
    struct Case {
        const char* name;
        std::vector<std::string> stun;
    };
    // The second case checks that gathering ends early when no configured server can be resolved,
    // with and without an explicit port.
    const std::vector<Case> cases = {
        {"one name", {"stun:nosuchhost.invalid:3478"}},
        {"every name", {"stun:nosuchhost.invalid", "stun:other.nosuchhost.invalid:19302"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppConfig config = test::hostOnlyConfig();
        config.stun = c.stun;
        LinkEndpoint offerer(config);
        ASSERT_TRUE(offerer.link && offerer.link->openAudioChannel());
        const auto start = std::chrono::steady_clock::now();
        const std::optional<std::string> offer = offerer.link->createOffer();
        const double ms = msSince(start);
        std::printf("createOffer with STUN at %s: %.0f ms\n", c.name, ms);
        ASSERT_TRUE(offer.has_value());
        EXPECT_NE(offer->find("typ host"), std::string::npos);
        // Not the 5 s gathering cap, which a server that may still answer keeps.
        EXPECT_LT(ms, 2500.0);
    }
}

TEST(PeerLinkTest, SilentTcpRelayStillYieldsAnOffer) {
    REQUIRE_PRIVATE_NETWORK();
    // A TCP TURN server whose packets vanish (the namespace's own firewall drops them): gathering
    // ends either when libnice gives up or at the link's 5 s cap, and the offer still holds the
    // host candidate.
    ASSERT_EQ(std::system("nft add table inet duet && nft add chain inet duet input "
                          "'{ type filter hook input priority 0; }' && "
                          "nft add rule inet duet input tcp dport 3491 drop"),
              0);
    AppConfig config = test::hostOnlyConfig();
    config.turn =
        TurnSettings{true, "turn:" + test::privateAddress() + ":3491?transport=tcp", "u", "p"};
    LinkEndpoint offerer(config);
    ASSERT_TRUE(offerer.link && offerer.link->openAudioChannel());
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> offer = offerer.link->createOffer();
    std::printf("createOffer with a silent TCP TURN server: %.0f ms\n", msSince(start));
    ASSERT_TRUE(offer.has_value());
    EXPECT_NE(offer->find("typ host"), std::string::npos);
    // The namespace is shared by the tests of this process, so the table would go on dropping this
    // port after the test if it were not deleted.
    EXPECT_EQ(std::system("nft delete table inet duet"), 0);
}

// Both sides send every millisecond while one of them is closed and destroyed at a random
// moment, before or after the channel opened; nothing may crash or call back after close().
TEST(PeerLinkTest, TeardownWhileMessagesFlow) {
    REQUIRE_PRIVATE_NETWORK();
    // The fixed seed repeats the same series of delays on each run, though thread timing still
    // varies.
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> delayMs(0, 400);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Held by pointer so that each side can be destroyed at a chosen moment while the other
        // still exists.
        auto offerer = std::make_unique<LinkEndpoint>();
        auto answerer = std::make_unique<LinkEndpoint>();
        ASSERT_TRUE(offerer->link && answerer->link);
        ASSERT_TRUE(offerer->link->openAudioChannel());
        const std::optional<std::string> offer = offerer->link->createOffer();
        ASSERT_TRUE(offer && answerer->link->applyOffer(*offer));
        const std::optional<std::string> answer = answerer->link->createAnswer();
        ASSERT_TRUE(answer.has_value());

        std::atomic<bool> stopOfferer{false};
        std::atomic<bool> stopAnswerer{false};
        auto sender = [](PeerLink& link, std::atomic<bool>& stop) {
            const Bytes message(166, 0x5A);
            // The result of send is ignored because sending before the opening and after the close
            // is expected to fail. The flag normally ends the loop; the 3000 rounds, at least 3 s,
            // are only an upper bound.
            for (int i = 0; i < 3000 && !stop.load(); ++i) {
                link.send(message.data(), message.size());
                std::this_thread::sleep_for(1ms);
            }
        };
        // Both threads start before the answer is applied, so they are already sending while the
        // connection is made. They hold references to the links, so each must be joined before its
        // endpoint is reset.
        std::thread offererSends(sender, std::ref(*offerer->link), std::ref(stopOfferer));
        std::thread answererSends(sender, std::ref(*answerer->link), std::ref(stopAnswerer));
        ASSERT_TRUE(offerer->link->applyAnswer(*answer));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));

        // The victim's own sender stops first (the program joins its send thread before
        // closing); the survivor keeps sending into the closing link.
        const bool closeOfferer = round % 2 == 0;
        auto& victim = closeOfferer ? offerer : answerer;
        auto& survivor = closeOfferer ? answerer : offerer;
        (closeOfferer ? stopOfferer : stopAnswerer).store(true);
        (closeOfferer ? offererSends : answererSends).join();
        victim->link->close();
        // The counts are taken once close() has returned. Callbacks during the call are allowed;
        // any that came later would raise a count within the next 20 ms.
        const int closesAfterClose = victim->closeCount();
        const size_t messagesAfterClose = victim->receivedMessages().size();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(victim->closeCount(), closesAfterClose);
        EXPECT_EQ(victim->receivedMessages().size(), messagesAfterClose);
        victim.reset();
        // The survivor goes on sending for up to 100 ms to a peer that no longer exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random) / 4));
        (closeOfferer ? stopAnswerer : stopOfferer).store(true);
        (closeOfferer ? answererSends : offererSends).join();
        survivor.reset();
    }
}

// Every link gives back all it took: webrtcbin's ICE thread (and with it its sockets) ends
// with the link, so a program that makes call after call does not grow.
TEST(PeerLinkTest, DestroyedLinksLeaveNoThreadBehind) {
    REQUIRE_PRIVATE_NETWORK();
    auto threads = [] {
        size_t count = 0;
        // Linux lists one directory here for each thread of the process, so the number of entries
        // is the number of threads.
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/self/task")) {
            ++count;
        }
        return count;
    };
    // The endpoint is destroyed when the lambda returns. A failed ASSERT leaves only the lambda,
    // not the test, but still marks the test as failed.
    auto oneLink = [] {
        LinkEndpoint endpoint;
        ASSERT_TRUE(endpoint.link && endpoint.link->openAudioChannel());
        ASSERT_TRUE(endpoint.link->createOffer().has_value());
    };
    oneLink();  // what GStreamer keeps for the whole process (its clock, pools) starts here
    // Threads of the first link that are still ending would raise the baseline and could hide a
    // leak, so they get time to finish.
    std::this_thread::sleep_for(300ms);
    const size_t before = threads();
    for (int round = 0; round < 5; ++round) {
        oneLink();
    }
    // Threads may end slightly after the link is gone, so the count is polled for up to 3 s. One
    // thread left by each of the five links would keep it at five above the baseline and fail the
    // check.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (threads() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(threads(), before);
}

// A peer process killed outright sends nothing more; the keepalive checks must still end the
// link. The time it takes is printed.
TEST(PeerLinkTest, VanishedPeerIsEventuallyReportedClosed) {
    REQUIRE_PRIVATE_NETWORK();
    LinkEndpoint offerer;
    ASSERT_TRUE(offerer.link && offerer.link->openAudioChannel());
    const std::optional<std::string> offer = offerer.link->createOffer();
    ASSERT_TRUE(offer.has_value());
    // The peer has to be a process of its own, so that it can be killed without running any of its
    // closing code.
    test::ChildProcess peer({std::string(DUETLINE_TOOLS_DIR) + "/peer_answer_tool"});
    ASSERT_TRUE(peer.running());
    ASSERT_TRUE(peer.writeText(test::sdpToLines(*offer)));
    const std::optional<std::string> answer = test::readSdp(peer, 10s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(offerer.link->applyAnswer(*answer));
    ASSERT_TRUE(offerer.waitOpen());
    ASSERT_TRUE(offerer.waitMessages(10));

    // While the peer lives, what this side sends is acknowledged, so the transport keeps
    // delivering; once it is killed nothing more arrives however much is sent.
    const std::vector<uint8_t> message(160, 0x55);
    auto sendFor = [&](int ticks) {
        // A tick lasts about 20 ms, so 50 ticks take about 1 s and 200 ticks about 4 s.
        for (int tick = 0; tick < ticks; ++tick) {
            offerer.link->send(message.data(), message.size());
            std::this_thread::sleep_for(20ms);
        }
    };
    EXPECT_TRUE(offerer.link->millisecondsSinceReceived().has_value());
    sendFor(50);
    // The fallback is chosen to fail the check: a missing age counts as the largest value here,
    // and as 0 for the check after the kill.
    const uint32_t aliveAge = offerer.link->millisecondsSinceReceived().value_or(UINT32_MAX);
    EXPECT_LT(aliveAge, 1000u);

    peer.kill();
    const auto killedAt = std::chrono::steady_clock::now();
    sendFor(200);
    const uint32_t goneAge = offerer.link->millisecondsSinceReceived().value_or(0);
    std::printf("transport silent for %u ms with a live peer, %u ms 4 s after it was killed\n",
                aliveAge, goneAge);
    // About 4 s have passed since the kill, so 3000 ms leaves room for a last packet that arrived
    // late.
    EXPECT_GE(goneAge, 3000u);
    ASSERT_TRUE(offerer.waitClosed(120s));
    std::printf("killed peer reported through onClosed after %.1f s\n",
                std::chrono::duration<double>(offerer.closedTime() - killedAt).count());
}

}  // namespace
}  // namespace duetline
