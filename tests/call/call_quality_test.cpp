#include "call/call_quality.h"

#include <gtest/gtest.h>

namespace duetline {
namespace {

using namespace std::chrono_literals;

struct Counts {
    uint64_t played;
    uint64_t concealed;
    uint64_t late;
    uint64_t bytesSent;
};

void store(CallStatus& status, const Counts& counts) {
    status.playout.framesPlayed = counts.played;
    status.playout.framesConcealed = counts.concealed;
    status.playout.framesLate = counts.late;
    status.bytesSent = counts.bytesSent;
}

// 50 frames a second, of which some concealed or late, sampled every 500 ms for `seconds`.
CallQuality run(CallStatus& status, int seconds, uint64_t concealedPerSecond,
                uint64_t latePerSecond, uint64_t bytesPerSecond) {
    CallQuality quality;
    const CallQuality::Clock::time_point start{};
    for (int half = 0; half <= seconds * 2; ++half) {
        const uint64_t s2 = static_cast<uint64_t>(half);
        store(status, {s2 * (50 - latePerSecond) / 2, s2 * concealedPerSecond / 2,
                       s2 * latePerSecond / 2, s2 * bytesPerSecond / 2});
        quality.update(start + half * 500ms, status);
    }
    return quality;
}

TEST(CallQuality, SaysNothingBeforeASecondOfSamples) {
    CallStatus status;
    CallQuality quality;
    quality.update(CallQuality::Clock::time_point{}, status);
    quality.update(CallQuality::Clock::time_point{} + 600ms, status);
    EXPECT_EQ(quality.text(CallRole::Host), "");
}

TEST(CallQuality, HostLineGivesDelayAndSharesOverTheLastTenSeconds) {
    CallStatus status;
    status.playout.delayMs = 23.6f;
    // 30 s of a call with 1 concealed and 1 late frame a second: the shares are of the last
    // 10 s only, and of every frame due (played or late).
    const CallQuality quality = run(status, 30, 1, 1, 0);
    EXPECT_EQ(quality.text(CallRole::Host),
              "Delay 24 ms - concealed 2.0 %, late 2.0 % (last 10 s)");
}

TEST(CallQuality, JoinerLineGivesTheBitrateAndWhatIsQueued) {
    CallStatus status;
    EXPECT_EQ(run(status, 5, 0, 0, 8000).text(CallRole::Joiner),  // 64 kbit/s
              "Sending 64 kbit/s - nothing queued");
    status.bytesQueued = 1600;  // 200 ms at 64 kbit/s
    EXPECT_EQ(run(status, 5, 0, 0, 8000).text(CallRole::Joiner),
              "Sending 64 kbit/s - 200 ms queued");
}

// The line is what the samples saw: once the call is over and the live values are gone (the
// playout's delay reads 0, nothing is queued), it still says what it last knew.
TEST(CallQuality, KeepsWhatItLastSawWhenTheLiveValuesAreGone) {
    CallStatus status;
    status.playout.delayMs = 23.6f;
    const CallQuality quality = run(status, 30, 1, 1, 0);
    status.playout.delayMs = 0.0f;
    EXPECT_EQ(quality.text(CallRole::Host),
              "Delay 24 ms - concealed 2.0 %, late 2.0 % (last 10 s)");
}

}  // namespace
}  // namespace duetline
