#include "audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/jitter_buffer_probe.h"

namespace duetline {
namespace {

constexpr uint8_t kSentinel = 0xA5;

// The payload of packet `seq`: its number, then bytes derived from it, 2 to 12 bytes long, so
// a pop shows which packet it copied and a torn copy shows up as a mismatch.
std::vector<uint8_t> payloadFor(uint16_t seq) {
    std::vector<uint8_t> bytes(2 + seq % 11);
    bytes[0] = static_cast<uint8_t>(seq & 0xFF);
    bytes[1] = static_cast<uint8_t>(seq >> 8);
    for (size_t i = 2; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(seq * 7 + i);
    }
    return bytes;
}

uint32_t number(std::string_view text) {
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(error, std::errc()) << text;
    EXPECT_EQ(end, text.data() + text.size()) << text;
    return value;
}

// Runs a script of whitespace-separated steps against a 32-slot buffer:
//   aN[@T]   file audio packet N (timestamp T, default 0); must be filed
//   aN!      file audio packet N; must be dropped as behind
//   zN       file audio packet N with an empty payload
//   s        file a silence marker
//   pN[@T]   pop (now T; no now when absent) must give packet N's payload
//   pcN      pop must give a concealment frame numbered N (length 0, no marker)
//   pm       pop must give a silence marker
//   p-       pop must give nothing
//   nN, dN   nextSeq, depth must be N
//   qN       N frames must wait to be played
void runScript(const std::string& script) {
    JitterBuffer buffer(32);
    std::istringstream steps(script);
    std::string step;
    while (steps >> step) {
        SCOPED_TRACE("step " + step);
        std::string_view body(step);
        std::optional<uint32_t> at;
        if (const size_t pos = body.find('@'); pos != std::string_view::npos) {
            at = number(body.substr(pos + 1));
            body = body.substr(0, pos);
        }
        const char op = body[0];
        body.remove_prefix(1);
        if (op == 'a' || op == 'z') {
            const bool expectDropped = !body.empty() && body.back() == '!';
            if (expectDropped) {
                body.remove_suffix(1);
            }
            const auto seq = static_cast<uint16_t>(number(body));
            const std::vector<uint8_t> payload =
                op == 'a' ? payloadFor(seq) : std::vector<uint8_t>{};
            EXPECT_EQ(buffer.fileAudio(seq, at.value_or(0), payload.data(), payload.size()),
                      !expectDropped);
            EXPECT_LE(JitterBufferProbe::depth(buffer), JitterBuffer::kMaxWaiting);
        } else if (op == 's') {
            buffer.fileSilence();
        } else if (op == 'n') {
            EXPECT_EQ(JitterBufferProbe::nextSeq(buffer), number(body));
        } else if (op == 'd') {
            EXPECT_EQ(JitterBufferProbe::depth(buffer), number(body));
        } else if (op == 'q') {
            EXPECT_EQ(buffer.waiting(), std::optional<uint32_t>(number(body)));
        } else if (op == 'p') {
            std::array<uint8_t, JitterBuffer::kSlotCapacity + 8> out;
            out.fill(kSentinel);
            uint16_t length = 999;
            bool marker = true;
            uint16_t produced = 0;
            const bool got = buffer.pop(out.data(), length, marker, at, &produced);
            const size_t used = got ? length : 0;
            for (size_t i = used; i < out.size(); ++i) {
                ASSERT_EQ(out[i], kSentinel) << "byte " << i << " written past the payload";
            }
            if (body == "-") {
                EXPECT_FALSE(got);
            } else if (body == "m") {
                ASSERT_TRUE(got);
                EXPECT_TRUE(marker);
                EXPECT_EQ(length, 0);
            } else if (body[0] == 'c') {
                ASSERT_TRUE(got);
                EXPECT_FALSE(marker);
                EXPECT_EQ(length, 0);
                EXPECT_EQ(produced, number(body.substr(1)));
            } else {
                const auto seq = static_cast<uint16_t>(number(body));
                ASSERT_TRUE(got);
                EXPECT_FALSE(marker);
                EXPECT_EQ(produced, seq);
                const std::vector<uint8_t> expected = payloadFor(seq);
                ASSERT_EQ(length, expected.size());
                EXPECT_EQ(std::memcmp(out.data(), expected.data(), length), 0);
            }
        } else {
            FAIL() << "unknown step";
        }
    }
}

struct ScriptCase {
    const char* name;
    const char* script;
};

class JitterBufferScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(JitterBufferScript, PlaysAsScripted) {
    runScript(GetParam().script);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JitterBufferScript,
    testing::Values(
        ScriptCase{"NothingBeforeStart", "p- n0 d0"},
        ScriptCase{"FirstPacketStartsAtItsNumber", "a500 n500 d1 p500 n501 d0 p- n501"},
        ScriptCase{"InOrder", "a10 a11 a12 p10 p11 p12 p- n13"},
        ScriptCase{"Reordered", "a10 a13 a12 a11 p10 p11 p12 p13 p-"},
        ScriptCase{"OneLost", "a10 a11 a13 p10 p11 pc12 p13 p- n14"},
        ScriptCase{"GapOfThreeConcealsEach", "a10 a14 p10 pc11 pc12 pc13 p14 p-"},
        ScriptCase{"GapOfSevenConcealsEach",
                   "a10 a19 p10 pc11 pc12 pc13 pc14 pc15 pc16 pc17 pc18 p19 p-"},
        ScriptCase{"LargeGapJumpsAfterOneConcealment", "a10 a20 p10 pc11 n20 p20 p- n21"},
        ScriptCase{"LateArrivalDuringConcealmentIsNotPlayed",
                   "a10 a13 p10 pc11 a12 pc12 p13 p- d1"},
        ScriptCase{"BehindIsDropped", "a10 p10 a9! a10! a11 p11"},
        ScriptCase{"DuplicateWaitingOverwrites", "a10 a11 a11 d2 p10 p11 p- a11!"},
        ScriptCase{"SeventhEvictsNextToPlay",
                   "a10 a11 a12 a13 a14 a15 d6 a16 d6 n11 p11 p12 p13 "
                   "p14 p15 p16 p-"},
        ScriptCase{"SeventhEvictsSmallestAhead",
                   "a10 p10 a12 a13 a14 a15 a16 a17 a18 d6 n11 pc11 pc12 p13 p14 p15 p16 p17 "
                   "p18 p-"},
        ScriptCase{"WrapAround", "a65534 a65535 a0 a1 p65534 p65535 p0 p1 p- n2"},
        ScriptCase{"WrapAheadAndBehind", "a65535 a0 a65534! p65535 p0"},
        ScriptCase{"WrapGap", "a65534 a1 p65534 pc65535 pc0 p1"},
        ScriptCase{"EmptyPayloadComesOutAsLoss", "z7 pc7 n8"},
        ScriptCase{"UnderrunKeepsNextSeq", "a10 p10 p- n11 p- a11 p11"},
        ScriptCase{"AgeAtLimitPlays", "a10@1000 p10@1100"},
        ScriptCase{"TooOldIsSkipped", "a10@1000 a11@1050 p11@1101 n12"},
        ScriptCase{"OnlyTooOldGivesNothing", "a10@1000 p-@1101 n11 d0"},
        ScriptCase{"NegativeAgeIsYoung", "a10@5000 p10@10"},
        ScriptCase{"AgeAcrossTimestampWrap", "a10@4294967290 a11@4294967295 p10@90 p-@200"},
        ScriptCase{"NoClockNothingIsOld", "a10@1000 p10"},
        ScriptCase{"SilenceBeforeAudioStartsAtZero", "s n0 d1 pm n1 p-"},
        ScriptCase{"SilenceFiledWherePlayIs", "a40 p40 s a42 pm p42"},
        ScriptCase{"SilenceNeverExpires", "a40@0 p40@0 s pm@4000000000"},
        ScriptCase{"SilenceOverwritesWaitingNext", "a40 s d1 pm p-"},
        ScriptCase{"QueuedCountsWaitingPackets", "a10 a11 a13 p10 q2 p11 q1 pc12 q1 p13 q0"},
        ScriptCase{"QueuedCountsOwedConcealment", "a10 a14 p10 q1 pc11 q3 pc12 q2 pc13 q1 p14 q0"},
        ScriptCase{"QueuedLeavesOutSlotsWhoseTurnHasPassed",
                   "a10 a13 p10 pc11 a12 pc12 q1 p13 q0"}),
    [](const testing::TestParamInfo<ScriptCase>& param) { return std::string(param.param.name); });

TEST(JitterBufferTest, OversizedPayloadIsNotFiled) {
    JitterBuffer buffer(32);
    std::vector<uint8_t> big(JitterBuffer::kSlotCapacity + 1, 1);
    JitterBufferProbe::push(buffer, 3, 0, false, big.data(), big.size());
    EXPECT_EQ(JitterBufferProbe::depth(buffer), 0u);
}

TEST(JitterBufferTest, PushOverwritesAnyNumberInTheSlot) {
    // Slot = seq mod N: 5 and 37 share a slot in a 32-slot buffer; the later one wins.
    JitterBuffer buffer(32);
    ASSERT_TRUE(buffer.fileAudio(5, 0, payloadFor(5).data(), payloadFor(5).size()));
    ASSERT_TRUE(buffer.fileAudio(37, 0, payloadFor(37).data(), payloadFor(37).size()));
    EXPECT_EQ(JitterBufferProbe::depth(buffer), 1u);
    std::array<uint8_t, JitterBuffer::kSlotCapacity> out{};
    uint16_t length = 0;
    bool marker = false;
    uint16_t seq = 0;
    // 5 is gone, 37 is 32 ahead: one concealment, then 37.
    ASSERT_TRUE(buffer.pop(out.data(), length, marker, std::nullopt, &seq));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(JitterBufferProbe::nextSeq(buffer), 37);
    ASSERT_TRUE(buffer.pop(out.data(), length, marker, std::nullopt, &seq));
    EXPECT_EQ(seq, 37);
    EXPECT_EQ(length, payloadFor(37).size());
}

// One pusher and one popper as the packet and audio threads: 20000 packets from 60000 on
// (so the numbers wrap), with reordering, gaps and duplicates from a fixed seed. Every payload
// that comes out must be whole and later than the one before.
TEST(JitterBufferTest, TwoThreadStressKeepsOrderAndContents) {
    constexpr int kPackets = 20000;
    constexpr uint16_t kFirst = 60000;
    JitterBuffer buffer(32);

    std::vector<uint16_t> schedule;
    schedule.reserve(kPackets * 2);
    std::mt19937 random(20261220);
    for (int i = 0; i < kPackets; ++i) {
        const auto seq = static_cast<uint16_t>(kFirst + i);
        const auto roll = random() % 100;
        if (roll < 3) {
            continue;  // lost
        }
        schedule.push_back(seq);
        if (roll < 6) {
            schedule.push_back(seq);  // duplicate
        }
    }
    for (size_t i = 1; i < schedule.size(); ++i) {
        if (random() % 100 < 10) {
            std::swap(schedule[i - 1], schedule[i]);  // reordered
        }
    }

    // A shared count of pop attempts stands in for the clock, sped up: the pusher files entry
    // k at about tick k, a few ticks early or late at random, and the popper never runs more
    // than a few ticks ahead of it, so the buffer sees both underruns and a full queue.
    std::atomic<int64_t> ticks{0};
    std::atomic<int64_t> filed{0};
    std::atomic<bool> pusherDone{false};
    std::thread pusher([&] {
        std::mt19937 jitter(7);
        for (size_t k = 0; k < schedule.size(); ++k) {
            const auto due = static_cast<int64_t>(k) - static_cast<int64_t>(jitter() % 6);
            while (ticks.load() < due) {
                std::this_thread::yield();
            }
            const uint16_t seq = schedule[k];
            const std::vector<uint8_t> payload = payloadFor(seq);
            buffer.fileAudio(seq, static_cast<uint32_t>(seq) * 20u, payload.data(), payload.size());
            filed.store(static_cast<int64_t>(k + 1));
        }
        pusherDone.store(true);
    });

    struct Played {
        uint16_t seq;
        uint16_t length;
        bool intact;
    };
    std::vector<Played> played;
    played.reserve(kPackets * 4);
    size_t concealments = 0;
    {
        std::array<uint8_t, JitterBuffer::kSlotCapacity> out{};
        int idleAfterDone = 0;
        // Bounded: the popper stops once the pusher is done and the buffer stays empty.
        for (int round = 0; round < 50'000'000 && idleAfterDone < 1000; ++round) {
            if (!pusherDone.load() && ticks.load() > filed.load() + 4) {
                std::this_thread::yield();
                continue;
            }
            ticks.fetch_add(1);
            uint16_t length = 0;
            bool marker = false;
            uint16_t seq = 0;
            if (!buffer.pop(out.data(), length, marker, std::nullopt, &seq)) {
                if (pusherDone.load()) {
                    ++idleAfterDone;
                }
                std::this_thread::yield();
                continue;
            }
            if (length == 0) {
                ++concealments;
                continue;
            }
            const std::vector<uint8_t> expected = payloadFor(seq);
            const bool intact =
                length == expected.size() && std::memcmp(out.data(), expected.data(), length) == 0;
            played.push_back({seq, length, intact});
        }
    }
    pusher.join();

    ASSERT_FALSE(played.empty());
    int64_t previous = -1;
    size_t broken = 0;
    size_t outOfOrder = 0;
    for (const Played& frame : played) {
        // Unwrap against the first number: the run spans fewer than 32768 numbers.
        const int64_t position = static_cast<uint16_t>(frame.seq - kFirst);
        if (!frame.intact) {
            ++broken;
        }
        if (position <= previous) {
            ++outOfOrder;
        }
        previous = position;
    }
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_LE(JitterBufferProbe::depth(buffer), JitterBuffer::kMaxWaiting);
    std::printf("stress: %zu payloads played, %zu concealments, of %zu filings\n", played.size(),
                concealments, schedule.size());
}

}  // namespace
}  // namespace duetline
