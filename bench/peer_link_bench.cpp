// What a peer link costs and how it behaves, measured inside a private network namespace with
// no ICE servers: set-up time of the first link of a fresh process (offerer and answerer each
// in a process of its own, as a user's first call of the day), set-up time of a pair of links
// in this process, one-way latency and loss of audio-sized messages, CPU and memory per link,
// and how long a killed peer process takes to show up as onClosed. Needs root (for the
// namespace). `peer_link_bench setup` measures set-up only.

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

// Pairs run one after another and each is destroyed before the next is created, so only one pair
// exists at a time.
constexpr int kSetupPairs = 10;
constexpr int kFreshPairs = 12;  // per mode
// Applies to each single wait, not to a whole round: the bench gives it separately to each
// "ready", each SDP and each final line, and a child uses it while waiting for its channel.
constexpr auto kFreshLimit = 10s;
// Must stay at least 12 bytes, because measureStream writes a 4-byte sequence number and an 8-byte
// send time at the front of each message.
constexpr size_t kMessageSize = 166;  // a 160-byte Opus frame behind the 6-byte header
constexpr auto kMessagePeriod = 20ms;
// Also the exclusive upper bound of the sequence numbers and the size of the latency table in
// StreamRecord.
constexpr uint32_t kMessageCount = 1500;  // 30 s
constexpr auto kKillWaitLimit = 120s;

void printSummary(const char* what, const std::vector<double>& ms) {
    std::printf("  %-28s median %8.1f ms   min %8.1f   max %8.1f\n", what, median(ms),
                percentile(ms, 0.0), maximum(ms));
}

// 1. From PeerLink::create to onOpen on both sides, pair by pair.
void measureSetup() {
    // The first four collect only pairs that opened on both sides, while closed gets a sample from
    // every pair, so its count can be larger.
    std::vector<double> created, offered, answered, opened, closed;
    int failures = 0;
    double firstPairRss = 0.0;
    for (int pair = 0; pair < kSetupPairs; ++pair) {
        const auto start = Clock::now();
        auto offerer = std::make_unique<LinkEndpoint>();
        auto answerer = std::make_unique<LinkEndpoint>();
        const auto afterCreate = Clock::now();
        // From here each step runs only if the one before it succeeded. A null link is therefore
        // never dereferenced, and a failed pair falls through to the failure count with its time
        // stamps unused.
        bool ok = offerer->link && answerer->link && offerer->link->openAudioChannel();
        std::optional<std::string> offer = ok ? offerer->link->createOffer() : std::nullopt;
        const auto afterOffer = Clock::now();
        ok = offer && answerer->link->applyOffer(*offer);
        std::optional<std::string> answer = ok ? answerer->link->createAnswer() : std::nullopt;
        const auto afterAnswer = Clock::now();
        // The two waits run in sequence, but a side that opened meanwhile returns at once, so
        // afterOpen marks the later of the two openings.
        ok = answer && offerer->link->applyAnswer(*answer) && offerer->waitOpen(10s) &&
             answerer->waitOpen(10s);
        const auto afterOpen = Clock::now();
        if (pair == 0) {
            // The first pair also loads GStreamer and its plugins.
            firstPairRss = duetline::bench::residentMegabytes();
        }
        // The opened figure counts from start and so contains the three others. With 5 ms to
        // create, 20 ms for the offer, 15 ms for the answer and 60 ms more until open, it records
        // 100 ms.
        if (ok) {
            created.push_back(millisecondsBetween(start, afterCreate));
            offered.push_back(millisecondsBetween(afterCreate, afterOffer));
            answered.push_back(millisecondsBetween(afterOffer, afterAnswer));
            opened.push_back(millisecondsBetween(start, afterOpen));
        } else {
            ++failures;
        }
        // Both endpoints are still alive here, so the two resets are all that is timed. The
        // answerer goes first, which means the offerer's teardown happens with its peer already
        // gone.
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

// One side of a fresh-process pair, run as `peer_link_bench --fresh offer|answer [prepared]`
// talking to the bench over stdin and stdout: "ready" once started (after PeerLink::prepare()
// when asked to, as the program does at start-up), then the SDP exchange, then "open" once its
// channel is open. It stays until its stdin closes.
int runFreshSide(bool offerer, bool prepared) {
    // Runs before "ready" is printed, so its cost stays out of the bench's timing, which begins
    // only when "go" is written.
    if (prepared) {
        PeerLink::prepare();
    }
    std::printf("ready\n");
    // Stdout is fully buffered when it is not a terminal, and main sets line buffering only after
    // this mode has branched off. Without a flush after each message, the bench would wait for
    // text still held in this process.
    std::fflush(stdout);
    std::string line;
    // Reads into the shared variable line, without its newline. An empty line counts as read. Text
    // cut off by end of input is still delivered once, and the next call returns false. The int
    // keeps EOF distinct from every byte value.
    auto readLine = [&line]() -> bool {
        line.clear();
        int c = 0;
        while ((c = std::getchar()) != EOF && c != '\n') {
            line.push_back(static_cast<char>(c));
        }
        return c != EOF || !line.empty();
    };
    // Collects lines up to one that holds only ".", putting back the CRLF that SDP requires: "v=0"
    // is stored as "v=0\r\n". If input ends before the dot the result is empty, so a truncated SDP
    // is never applied.
    auto readSdp = [&]() -> std::optional<std::string> {
        std::string sdp;
        while (readLine()) {
            if (line == ".") {
                return sdp;
            }
            sdp += line + "\r\n";
        }
        return std::nullopt;
    };
    std::optional<std::string> offer;
    // Each side blocks here before it has a link. The offerer's link creation thus falls after
    // "go", inside the offer time, and the answerer's falls after the offer arrives, inside the
    // answer time.
    if (offerer) {
        if (!readLine() || line != "go") {
            // Exit codes tell the stages apart: 2 for missing or unexpected input, 3 for no link,
            // 4 for no local SDP, 5 for an answer that was missing or refused. The bench does not
            // read them; it notices the line that never comes.
            return 2;
        }
    } else if (!(offer = readSdp())) {
        return 2;
    }
    LinkEndpoint endpoint;
    if (!endpoint.link) {
        return 3;
    }
    if (offerer) {
        std::optional<std::string> local =
            endpoint.link->openAudioChannel() ? endpoint.link->createOffer() : std::nullopt;
        if (!local) {
            return 4;
        }
        std::fputs(duetline::test::sdpToLines(*local).c_str(), stdout);
        std::fflush(stdout);
        const std::optional<std::string> answer = readSdp();
        if (!answer || !endpoint.link->applyAnswer(*answer)) {
            return 5;
        }
    } else {
        std::optional<std::string> local =
            endpoint.link->applyOffer(*offer) ? endpoint.link->createAnswer() : std::nullopt;
        if (!local) {
            return 4;
        }
        std::fputs(duetline::test::sdpToLines(*local).c_str(), stdout);
        std::fflush(stdout);
    }
    std::printf("%s\n", endpoint.waitOpen(kFreshLimit) ? "open" : "failed");
    std::fflush(stdout);
    // Keeps the endpoint alive after reporting. Returning at once would destroy this side's link
    // while the other side may still be waiting for its own channel to open.
    while (readLine()) {
    }
    return 0;
}

// 0. The first link of a fresh process on each side: from "go" to the offerer (its
// PeerLink::create, like "Host call") to the channel open on both sides, timed by this process.
void measureFreshProcesses(const char* self) {
    std::printf(
        "first link of a fresh process, offerer and answerer in processes of their own "
        "(%d pairs per mode, alternating):\n",
        kFreshPairs);
    struct Mode {
        const char* name;
        bool prepared;
        std::vector<double> offer, answer, open;
        int failures = 0;
    };
    // The braces fill the name, the flag and the three vectors; failures keeps its default of 0.
    Mode modes[] = {{"cold", false, {}, {}, {}}, {"prepared at start", true, {}, {}, {}}};
    for (int round = 0; round < kFreshPairs * 2; ++round) {
        // Even rounds are cold and odd ones prepared, 12 of each in 24 rounds. Alternating spreads
        // any drift in machine load over both modes instead of letting it favour one.
        Mode& mode = modes[round % 2];
        std::vector<std::string> offerArgs = {self, "--fresh", "offer"};
        std::vector<std::string> answerArgs = {self, "--fresh", "answer"};
        if (mode.prepared) {
            offerArgs.emplace_back("prepared");
            answerArgs.emplace_back("prepared");
        }
        duetline::test::ChildProcess offerer(offerArgs);
        duetline::test::ChildProcess answerer(answerArgs);
        const auto ready = [](duetline::test::ChildProcess& child) {
            const std::optional<std::string> line = child.readLine(kFreshLimit);
            return line && *line == "ready";
        };
        // Both children are already running, so the second wait overlaps the first one's start-up.
        // If the offerer is not ready, the answerer is not asked and the round counts as failed.
        bool ok = ready(offerer) && ready(answerer);
        // The user's reaction time: whatever start-up began in the background has finished.
        std::this_thread::sleep_for(300ms);
        const auto start = Clock::now();
        // As in measureSetup, ok carries the first failure forward: later writes and reads are
        // skipped and leave empty optionals, so a broken round does not sit through each remaining
        // time limit.
        ok = ok && offerer.writeText("go\n");
        const std::optional<std::string> offer =
            ok ? duetline::test::readSdp(offerer, kFreshLimit) : std::nullopt;
        // Taken once the whole SDP has been read, so the figure includes passing it through the
        // pipe as well as creating the link and the offer.
        const auto afterOffer = Clock::now();
        ok = offer && answerer.writeText(duetline::test::sdpToLines(*offer));
        const std::optional<std::string> answer =
            ok ? duetline::test::readSdp(answerer, kFreshLimit) : std::nullopt;
        const auto afterAnswer = Clock::now();
        ok = answer && offerer.writeText(duetline::test::sdpToLines(*answer));
        const std::optional<std::string> offererOpen =
            ok ? offerer.readLine(kFreshLimit) : std::nullopt;
        // The answerer's line may have been waiting in its pipe while the offerer's was read.
        // Reading both before taking afterOpen makes the total end at the slower side.
        const std::optional<std::string> answererOpen =
            ok ? answerer.readLine(kFreshLimit) : std::nullopt;
        const auto afterOpen = Clock::now();
        // An empty optional compares unequal to "open", so a timeout, a closed pipe and a child's
        // "failed" line all land in the failure count.
        if (offererOpen == "open" && answererOpen == "open") {
            mode.offer.push_back(millisecondsBetween(start, afterOffer));
            mode.answer.push_back(millisecondsBetween(afterOffer, afterAnswer));
            mode.open.push_back(millisecondsBetween(start, afterOpen));
        } else {
            ++mode.failures;
        }
    }
    for (const Mode& mode : modes) {
        std::printf(" %s (%d failed):\n", mode.name, mode.failures);
        printSummary("create + createOffer", mode.offer);
        printSummary("applyOffer + createAnswer", mode.answer);
        printSummary("go to both onOpen", mode.open);
    }
}

// 1b. What the STUN setting costs the offer ("Host call" to listening): none, a name that
// does not resolve (.invalid, RFC 6761), and a closed port inside the namespace.
void measureStunSettings() {
    struct Setting {
        const char* name;
        std::vector<std::string> stun;
        std::vector<double> ms;
    };
    Setting settings[] = {
        {"no STUN server", {}, {}},
        {"unresolvable STUN name", {"stun:nosuchhost.invalid:3478"}, {}},
        {"STUN on a closed port", {"stun:" + duetline::test::privateAddress() + ":3479"}, {}},
    };
    constexpr int kRepeats = 5;
    for (int round = 0; round < kRepeats; ++round) {
        // Each round visits every setting once, so slow moments of the machine are shared between
        // them.
        for (Setting& setting : settings) {
            // Starts from the host-only configuration each time and replaces just the STUN list,
            // so that list is the only thing that differs between the settings.
            duetline::AppConfig config = duetline::test::hostOnlyConfig();
            config.stun = setting.stun;
            const auto start = Clock::now();
            // There is no answerer, so this link never opens; the time covers creation, the audio
            // channel and the offer. The end is read before the endpoint goes out of scope, which
            // keeps its destruction out of the sample.
            LinkEndpoint offerer(config);
            const bool ok = offerer.link && offerer.link->openAudioChannel() &&
                            offerer.link->createOffer().has_value();
            if (ok) {
                // Only successful offers are recorded, so a setting's figures may rest on fewer
                // than five samples.
                setting.ms.push_back(millisecondsBetween(start, Clock::now()));
            }
        }
    }
    std::printf("create + createOffer by STUN setting (%d rounds, interleaved):\n", kRepeats);
    for (const Setting& setting : settings) {
        printSummary(setting.name, setting.ms);
    }
}

// The receiving side's record of a message stream. Written only on webrtcbin's thread inside
// onMessage (into storage sized beforehand, so nothing allocates there) and read after close().
struct StreamRecord {
    // Indexed by sequence number, with -1 meaning not arrived. After the stream, the entries that
    // are 0 or more are exactly the messages delivered.
    std::vector<int64_t> latencyNs = std::vector<int64_t>(kMessageCount, -1);
    uint32_t duplicates = 0;
    uint32_t outOfOrder = 0;
    uint32_t foreign = 0;
    // Signed and 64 bits wide so that -1 can stand before sequence 0. An unsigned comparison would
    // turn it into a huge number and count the first message as out of order.
    int64_t lastSequence = -1;

    // Reads the clock before anything else, so the checks below do not add to the latency. Sender
    // and receiver share one process and one clock, so the difference is a true one-way time. The
    // values are raw Clock ticks, which measureStream later divides by 1e6 to get milliseconds.
    void file(const uint8_t* data, size_t size) {
        const int64_t now = Clock::now().time_since_epoch().count();
        // Must come before the copies: it guarantees that the 12 bytes they read are there.
        if (size != kMessageSize) {
            ++foreign;
            return;
        }
        uint32_t sequence = 0;
        int64_t sentAt = 0;
        std::memcpy(&sequence, data, sizeof sequence);
        // The time stamp sits at offset 4, which is not aligned for an 8-byte integer, so it is
        // copied out rather than read through a cast pointer. Host byte order is enough, as the
        // same process wrote it.
        std::memcpy(&sentAt, data + sizeof sequence, sizeof sentAt);
        // Guards the index into latencyNs, since the number comes from the message itself.
        if (sequence >= kMessageCount) {
            ++foreign;
            return;
        }
        // The first arrival keeps its latency. A latency of exactly 0 counts as arrived too, hence
        // the comparison with 0 rather than a test for a positive value.
        if (latencyNs[sequence] >= 0) {
            ++duplicates;
            return;
        }
        // Compares with the previous arrival, not the highest so far, so it counts steps
        // backwards. For arrivals 0, 5, 3, 4 only 3 is counted, because 4 is then compared with 3.
        if (static_cast<int64_t>(sequence) < lastSequence) {
            ++outOfOrder;
        }
        lastSequence = sequence;
        latencyNs[sequence] = now - sentAt;
    }
};

// Polls once a millisecond and reads the flag again after the loop, so one that is set just as the
// deadline passes still counts.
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
                            {},
                            {}});
    sender->setCallbacks({[&] { senderOpen.store(true); }, {}, {}, {}});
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
    // Waiting for 50 messages makes sure the peer is really streaming before it is killed, so the
    // age read next describes a live link.
    if (!answer || !offerer.link->applyAnswer(*answer) || !offerer.waitOpen() ||
        !offerer.waitMessages(50)) {
        std::printf("  the peer process did not connect and stream\n");
        return;
    }
    const std::optional<uint32_t> aliveAge = offerer.link->millisecondsSinceReceived();

    peer.kill();
    const auto killedAt = Clock::now();
    const std::vector<uint8_t> message(kMessageSize, 0x55);
    // Seconds after the kill, in ascending order, because the loop only ever looks at the next
    // one.
    const double checkpoints[] = {0.5, 1, 2, 5, 10, 20, 30, 40, 60, 90};
    size_t nextCheckpoint = 0;
    std::optional<double> firstOver5s;
    std::optional<uint32_t> lastAge;
    std::printf("  millisecondsSinceReceived: %s ms while the peer lived;",
                aliveAge ? std::to_string(*aliveAge).c_str() : "empty");
    // Ends at the first close or after the limit. The loop wakes about every 20 ms, which bounds
    // how finely ages are seen; the close time printed below comes from the endpoint's own record,
    // not from this polling.
    while (offerer.closeCount() == 0 && Clock::now() - killedAt < kKillWaitLimit) {
        if (keepSending) {
            // The result is ignored, since what is measured is when the link closes and not
            // whether messages are accepted.
            offerer.link->send(message.data(), message.size());
        }
        std::this_thread::sleep_for(kMessagePeriod);
        const double since = std::chrono::duration<double>(Clock::now() - killedAt).count();
        const std::optional<uint32_t> age = offerer.link->millisecondsSinceReceived();
        // Keeps the last reading that had a value, so an empty one around the close does not wipe
        // out the figure reported at the end.
        if (age) {
            lastAge = age;
        }
        // Records only the first crossing: 5000 does not count, 5001 does. The time stored runs
        // from the kill, whereas the age runs from the last receipt. If it never happens, the
        // summary prints -1.0.
        if (age && *age > 5000 && !firstOver5s) {
            firstOver5s = since;
        }
        // Prints one checkpoint per pass, at the first wake-up at or after its time, together with
        // the actual time elapsed.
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
    // Read again after the close to show whether the link still reports an age then or returns
    // empty.
    const std::optional<uint32_t> afterClose = offerer.link->millisecondsSinceReceived();
    std::printf(
        "  onClosed %.1f s after the kill; millisecondsSinceReceived last %s ms before "
        "onClosed, %s after it; first above 5000 ms at %.1f s\n",
        std::chrono::duration<double>(offerer.closedTime() - killedAt).count(),
        lastAge ? std::to_string(*lastAge).c_str() : "empty",
        afterClose ? std::to_string(*afterClose).c_str() : "empty", firstOver5s.value_or(-1.0));
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before the namespace is entered: a child started by measureFreshProcesses inherits
    // the bench's namespace, and entering a new one would cut it off from its partner. It also
    // keeps the banner below out of the line protocol on stdout.
    if (argc >= 3 && std::string(argv[1]) == "--fresh") {
        return runFreshSide(std::string(argv[2]) == "offer",
                            argc >= 4 && std::string(argv[3]) == "prepared");
    }
    const bool setupOnly = argc >= 2 && std::string(argv[1]) == "setup";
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
    measureFreshProcesses(argv[0]);
    // Has to be the first measurement that creates links in this process, since its report
    // attributes the loading of GStreamer to its first pair. The fresh-process runs before it
    // create theirs in children.
    measureSetup();
    measureStunSettings();
    if (setupOnly) {
        return 0;
    }
    // Taken after the earlier links are gone but with the libraries loaded, so subtracting it from
    // the streaming peak leaves out what loading them cost.
    const double rssWithoutLinks = duetline::bench::residentMegabytes();
    measureStream(rssWithoutLinks);
    measureKilledPeer(false);
    measureKilledPeer(true);
    return 0;
}
