/*
 * Turns running totals into figures for a sliding window: update() appends snapshots of the
 * counters to a deque, and text() formats the difference between the oldest and the newest. Delay
 * and queue size are not differenced but taken from the newest snapshot. The counts are unsigned,
 * so one that restarted below a held sample would wrap; reset() drops the samples to prevent that.
 */
#include "call/call_quality.h"

#include <cstdio>

namespace duetline {

namespace {

constexpr auto kSampleEvery = std::chrono::milliseconds(250);
constexpr auto kSpan = std::chrono::seconds(10);
constexpr auto kShortestSpan = std::chrono::seconds(1);

double percentOf(uint64_t part, uint64_t whole) {
    // With no frames expected the share is 0, not a division by zero.
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

void CallQuality::reset() {
    samples_.clear();
}

void CallQuality::update(Clock::time_point now, const CallStatus& status) {
    if (!samples_.empty() && now - samples_.back().at < kSampleEvery) {
        return;
    }
    samples_.push_back({now, status.playout.framesPlayed.load(),
                        status.playout.framesConcealed.load(), status.playout.framesLate.load(),
                        status.bytesSent.load(), status.playout.delayMs.load(),
                        status.bytesQueued.load()});
    // The front goes only once its successor is itself 10 s old, so a full window never shrinks
    // below 10 s. After a long gap the last two samples stay, however far apart.
    while (samples_.size() > 2 && now - samples_[1].at >= kSpan) {
        samples_.pop_front();
    }
}

std::string CallQuality::text(CallRole role) const {
    // This also keeps the divisor `seconds` below at 1 or more.
    if (samples_.size() < 2 || samples_.back().at - samples_.front().at < kShortestSpan) {
        return {};
    }
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    char line[160];
    if (role == CallRole::Host) {
        // Late frames never reached the device: they are part of what should have played.
        const uint64_t late = last.late - first.late;
        // With 480 played and 20 late, 500 were expected: late 4.0 %.
        const uint64_t expected = (last.played - first.played) + late;
        std::snprintf(
            line, sizeof line, "Delay %.0f ms - concealed %.1f %%, late %.1f %% (last %.0f s)",
            static_cast<double>(last.delayMs),
            percentOf(last.concealed - first.concealed, expected), percentOf(late, expected),
            std::chrono::duration<double>(last.at - first.at).count());
        return line;
    }
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    const double kbits = static_cast<double>(last.bytesSent - first.bytesSent) * 8.0 / 1000.0;
    const double rate = kbits / seconds;
    const uint64_t queued = last.bytesQueued;
    if (queued == 0 || rate <= 0.0) {
        std::snprintf(line, sizeof line, "Sending %.0f kbit/s - nothing queued", rate);
    } else {
        // Bytes waiting, in the time they took to say.
        const double queuedMs = static_cast<double>(queued) * 8.0 / rate;
        // Bits over kbit/s give milliseconds: 800 bytes at 64 kbit/s are 6400 / 64 = 100 ms.
        std::snprintf(line, sizeof line, "Sending %.0f kbit/s - %.0f ms queued", rate, queuedMs);
    }
    return line;
}

}  // namespace duetline
