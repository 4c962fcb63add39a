// What a peer link costs and how it behaves, measured inside a private network namespace with
// no ICE servers: set-up time of a pair of links in this process, one-way latency and loss of
// audio-sized messages, CPU and memory per link, and how long a killed peer process takes to
// show up as onClosed. Needs root (for the namespace).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "peer/child_process.h"
#include "peer/link_endpoint.h"
#include "peer/peer_link.h"
#include "support/private_network.h"

namespace {

using namespace std::chrono_literals;
using duetline::PeerLink;
using duetline::bench::Clock;
using duetline::bench::maximum;
using duetline::bench::median;
using duetline::bench::millisecondsBetween;
using duetline::bench::percentile;
using duetline::test::LinkEndpoint;

constexpr int kSetupPairs = 10;
constexpr size_t kMessageSize = 166;  // a 160-byte Opus frame behind the 6-byte header
constexpr auto kMessagePeriod = 20ms;
constexpr uint32_t kMessageCount = 1500;  // 30 s
constexpr auto kKillWaitLimit = 120s;

void printSummary(const char* what, const std::vector<double>& ms) {
    std::printf("  %-28s median %8.1f ms   min %8.1f   max %8.1f\n", what, median(ms),
                percentile(ms, 0.0), maximum(ms));
}

// 1. From PeerLink::create to onOpen on both sides, pair by pair.
void measureSetup() {
    std::vector<double> created, offered, answered, opened, closed;
    int failures = 0;
    double firstPairRss = 0.0;
    for (int pair = 0; pair < kSetupPairs; ++pair) {
        const auto start = Clock::now();
        auto offerer = std::make_unique<LinkEndpoint>();
        auto answerer = std::make_unique<LinkEndpoint>();
        const auto afterCreate = Clock::now();
        bool ok = offerer->link && answerer->link && offerer->link->openAudioChannel();
        std::optional<std::string> offer = ok ? offerer->link->createOffer() : std::nullopt;
        const auto afterOffer = Clock::now();
        ok = offer && answerer->link->applyOffer(*offer);
        std::optional<std::string> answer = ok ? answerer->link->createAnswer() : std::nullopt;
        const auto afterAnswer = Clock::now();
        ok = answer && offerer->link->applyAnswer(*answer) && offerer->waitOpen(10s) &&
             answerer->waitOpen(10s);
        const auto afterOpen = Clock::now();
        if (pair == 0) {
            // The first pair also loads GStreamer and its plugins.
            firstPairRss = duetline::bench::residentMegabytes();
        }
        if (ok) {
            created.push_back(millisecondsBetween(start, afterCreate));
            offered.push_back(millisecondsBetween(afterCreate, afterOffer));
            answered.push_back(millisecondsBetween(afterOffer, afterAnswer));
            opened.push_back(millisecondsBetween(start, afterOpen));
        } else {
            ++failures;
        }
        const auto closeStart = Clock::now();
        answerer.reset();
        offerer.reset();
        closed.push_back(millisecondsBetween(closeStart, Clock::now()));
    }
    std::printf("set-up of %d pairs (%d failed):\n", kSetupPairs, failures);
    printSummary("create both links", created);
    printSummary("createOffer", offered);
    printSummary("applyOffer + createAnswer", answered);
    printSummary("create to both onOpen", opened);
    printSummary("destroying both links", closed);
    std::printf(
        "  resident memory with the first pair open: %.1f MB (first pair's time includes "
        "loading GStreamer)\n",
        firstPairRss);
}

// The receiving side's record of a message stream. Written only on webrtcbin's thread inside
// onMessage (into storage sized beforehand, so nothing allocates there) and read after close().
struct StreamRecord {
    std::vector<int64_t> latencyNs = std::vector<int64_t>(kMessageCount, -1);
    uint32_t duplicates = 0;
    uint32_t outOfOrder = 0;
    uint32_t foreign = 0;
    int64_t lastSequence = -1;

    void file(const uint8_t* data, size_t size) {
        const int64_t now = Clock::now().time_since_epoch().count();
        if (size != kMessageSize) {
            ++foreign;
            return;
        }
        uint32_t sequence = 0;
        int64_t sentAt = 0;
        std::memcpy(&sequence, data, sizeof sequence);
        std::memcpy(&sentAt, data + sizeof sequence, sizeof sentAt);
        if (sequence >= kMessageCount) {
            ++foreign;
            return;
        }
        if (latencyNs[sequence] >= 0) {
            ++duplicates;
            return;
        }
        if (static_cast<int64_t>(sequence) < lastSequence) {
            ++outOfOrder;
        }
        lastSequence = sequence;
        latencyNs[sequence] = now - sentAt;
    }
};

bool waitFlag(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!flag.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return flag.load();
}

// 2 and 3. One pair streaming audio-sized messages from the answering side (as the joiner
// does) for 30 s: latency, loss, CPU and resident memory.
void measureStream(double rssWithoutLinks) {
    duetline::AppConfig config = duetline::test::hostOnlyConfig();
    std::unique_ptr<PeerLink> receiver = PeerLink::create(config);
    std::unique_ptr<PeerLink> sender = PeerLink::create(config);
    if (!receiver || !sender) {
        std::printf("stream: PeerLink::create failed\n");
        return;
    }
    StreamRecord record;
    std::atomic<bool> receiverOpen{false};
    std::atomic<bool> senderOpen{false};
    receiver->setCallbacks({[&] { receiverOpen.store(true); },
                            [&](const uint8_t* data, size_t size) { record.file(data, size); },
                            {}});
    sender->setCallbacks({[&] { senderOpen.store(true); }, {}, {}});
    const std::optional<std::string> offer =
        receiver->openAudioChannel() ? receiver->createOffer() : std::nullopt;
    const std::optional<std::string> answer =
        offer && sender->applyOffer(*offer) ? sender->createAnswer() : std::nullopt;
    if (!answer || !receiver->applyAnswer(*answer) || !waitFlag(receiverOpen, 10s) ||
        !waitFlag(senderOpen, 10s)) {
        std::printf("stream: the pair did not connect\n");
        return;
    }

    uint8_t message[kMessageSize];
    std::memset(message, 0xA5, sizeof message);
    uint32_t refused = 0;
    double longestSendMs = 0.0;
    double peakRss = 0.0;
    const double cpuBefore = duetline::bench::processCpuSeconds();
    const auto start = Clock::now();
    for (uint32_t sequence = 0; sequence < kMessageCount; ++sequence) {
        std::this_thread::sleep_until(start + sequence * kMessagePeriod);
        const auto sendStart = Clock::now();
        const int64_t sentAt = sendStart.time_since_epoch().count();
        std::memcpy(message, &sequence, sizeof sequence);
        std::memcpy(message + sizeof sequence, &sentAt, sizeof sentAt);
        if (!sender->send(message, sizeof message)) {
            ++refused;
        }
        longestSendMs = std::max(longestSendMs, millisecondsBetween(sendStart, Clock::now()));
        if (sequence % 250 == 0) {
            peakRss = std::max(peakRss, duetline::bench::residentMegabytes());
        }
    }
    const double streamSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpuSeconds = duetline::bench::processCpuSeconds() - cpuBefore;
    peakRss = std::max(peakRss, duetline::bench::residentMegabytes());
    // Stragglers get one more second before the links close.
    std::this_thread::sleep_for(1s);
    sender->close();
    receiver->close();

    std::vector<double> latencies;
    for (int64_t ns : record.latencyNs) {
        if (ns >= 0) {
            latencies.push_back(static_cast<double>(ns) / 1e6);
        }
    }
    std::printf(
        "stream of %u messages of %zu bytes every 20 ms over %.1f s, answerer to "
        "offerer:\n",
        kMessageCount, kMessageSize, streamSeconds);
    std::printf("  one-way latency: median %.3f ms, p99 %.3f ms, max %.3f ms\n", median(latencies),
                percentile(latencies, 0.99), maximum(latencies));
    std::printf(
        "  lost %zu, refused by send %u, duplicates %u, out of order %u, foreign %u, "
        "longest send() %.2f ms\n",
        kMessageCount - latencies.size(), refused, record.duplicates, record.outOfOrder,
        record.foreign, longestSendMs);
    std::printf(
        "  CPU while streaming: %.2f s for both links = %.2f s per link over %.1f s "
        "(%.1f%% of a core per link; the pair's total / 2, sending loop included)\n",
        cpuSeconds, cpuSeconds / 2.0, streamSeconds, 100.0 * cpuSeconds / 2.0 / streamSeconds);
    std::printf(
        "  resident memory: %.1f MB for the process with the streaming pair = %.1f MB per "
        "link (process total / 2); %.1f MB after the set-up pairs were destroyed, so %.1f MB "
        "per link on top of memory the allocator kept\n",
        peakRss, peakRss / 2.0, rssWithoutLinks, (peakRss - rssWithoutLinks) / 2.0);
}

// 4. A peer process killed mid-call: how long until onClosed, and what
// millisecondsSinceReceived() shows meanwhile. `keepSending` makes this side send a message
// every 20 ms after the kill; otherwise it only listens, as a host does.
void measureKilledPeer(bool keepSending) {
    std::printf("killed peer process, this side %s after the kill:\n",
                keepSending ? "sending every 20 ms" : "silent (as a host)");
    LinkEndpoint offerer;
    const std::optional<std::string> offer = offerer.link && offerer.link->openAudioChannel()
                                                 ? offerer.link->createOffer()
                                                 : std::nullopt;
    if (!offer) {
        std::printf("  no offer\n");
        return;
    }
    duetline::test::ChildProcess peer({std::string(DUETLINE_TOOLS_DIR) + "/peer_answer_tool"});
    if (!peer.running() || !peer.writeText(duetline::test::sdpToLines(*offer))) {
        std::printf("  could not start %s/peer_answer_tool\n", DUETLINE_TOOLS_DIR);
        return;
    }
    const std::optional<std::string> answer = duetline::test::readSdp(peer, 10s);
    if (!answer || !offerer.link->applyAnswer(*answer) || !offerer.waitOpen() ||
        !offerer.waitMessages(50)) {
        std::printf("  the peer process did not connect and stream\n");
        return;
    }
    const std::optional<uint32_t> aliveAge = offerer.link->millisecondsSinceReceived();

    peer.kill();
    const auto killedAt = Clock::now();
    const std::vector<uint8_t> message(kMessageSize, 0x55);
    const double checkpoints[] = {0.5, 1, 2, 5, 10, 20, 30, 40, 60, 90};
    size_t nextCheckpoint = 0;
    std::optional<double> firstOver5s;
    std::optional<uint32_t> lastAge;
    std::printf("  millisecondsSinceReceived: %s ms while the peer lived;",
                aliveAge ? std::to_string(*aliveAge).c_str() : "empty");
    while (offerer.closeCount() == 0 && Clock::now() - killedAt < kKillWaitLimit) {
        if (keepSending) {
            offerer.link->send(message.data(), message.size());
        }
        std::this_thread::sleep_for(kMessagePeriod);
        const double since = std::chrono::duration<double>(Clock::now() - killedAt).count();
        const std::optional<uint32_t> age = offerer.link->millisecondsSinceReceived();
        if (age) {
            lastAge = age;
        }
        if (age && *age > 5000 && !firstOver5s) {
            firstOver5s = since;
        }
        if (nextCheckpoint < std::size(checkpoints) && since >= checkpoints[nextCheckpoint]) {
            std::printf(" %s at %.1f s", age ? std::to_string(*age).c_str() : "empty", since);
            ++nextCheckpoint;
        }
    }
    std::printf("\n");
    if (offerer.closeCount() == 0) {
        std::printf("  onClosed not reported within %lld s\n",
                    static_cast<long long>(kKillWaitLimit.count()));
        return;
    }
    const std::optional<uint32_t> afterClose = offerer.link->millisecondsSinceReceived();
    std::printf(
        "  onClosed %.1f s after the kill; millisecondsSinceReceived last %s ms before "
        "onClosed, %s after it; first above 5000 ms at %.1f s\n",
        std::chrono::duration<double>(offerer.closedTime() - killedAt).count(),
        lastAge ? std::to_string(*lastAge).c_str() : "empty",
        afterClose ? std::to_string(*afterClose).c_str() : "empty", firstOver5s.value_or(-1.0));
}

}  // namespace

int main() {
    // Figures appear as they are measured, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: only threads started afterwards share the namespace.
    if (!duetline::test::enterPrivateNetwork()) {
        std::printf("peer_link_bench: needs a private network namespace (run as root)\n");
        return 1;
    }
    std::printf("peer_link_bench: private namespace, %s on duet0, no ICE servers\n",
                duetline::test::privateAddress().c_str());
    std::printf("resident memory at start: %.1f MB\n", duetline::bench::residentMegabytes());
    measureSetup();
    const double rssWithoutLinks = duetline::bench::residentMegabytes();
    measureStream(rssWithoutLinks);
    measureKilledPeer(false);
    measureKilledPeer(true);
    return 0;
}
