// The host's playout against scripted networks and device clocks: packets of a real Opus tone
// arrive as the script says, the device takes 128-frame blocks on its own clock, and the adapter
// runs on a fake session clock. What matters to a listener is checked: no gap while packets come
// in time, a target that rises after lateness and falls again after steadiness, a delay that
// follows a drifting clock without silence, output as smooth as the tone, and no dip where a
// frame came late.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/audio_format.h"
#include "audio/audio_packet.h"
#include "audio/playback_adapter.h"
#include "audio/playback_adapter_probe.h"

namespace duetline {
namespace {

constexpr size_t kFrame = kFrameSamplesPerChannel;
constexpr double kBlockFrames = 128.0;
constexpr double kToneAmplitude = 0.3;
constexpr double kBaseDelayMs = 5.0;

// Delay of packet n (sent at sentMs) beyond the base, in ms.
using DelayScript = std::function<double(size_t n, double sentMs)>;

struct PlayoutCase {
    const char* name;
    double seconds;
    DelayScript delay;
    double hostPpm;                  // how much faster than the sender the device consumes
    bool smooth = true;              // check the steepest step (not across a fade to silence)
    uint64_t mostLateUnderruns = 0;  // after the first second
    double leastTargetMsAt = 0.0;    // the target at `probeSeconds` is at least this
    double probeSeconds = 0.0;
    double mostFinalTargetMs = 0.0;  // and at the end at most this
    double mostFinalExcessMs = 8.0;  // waiting audio over the last 2 s (median), beyond the target
};

struct Outcome {
    std::vector<float> left;  // one channel of everything played
    uint64_t underrunsAfterFirstSecond = 0;
    double targetMsAtProbe = 0.0;
    double finalTargetMs = 0.0;
    double finalDelayMs = 0.0;  // the median over the last 2 s
    uint64_t stretched = 0;
    uint64_t cut = 0;
    uint64_t concealed = 0;
};

std::vector<std::vector<uint8_t>> toneMessages(size_t count) {
    std::optional<AudioEncoder> encoder = AudioEncoder::create(48000, 2, 64000);
    EXPECT_TRUE(encoder.has_value());
    std::vector<std::vector<uint8_t>> messages;
    std::vector<float> pcm(kFrame * 2);
    std::vector<uint8_t> encoded(1500);
    for (size_t f = 0; encoder && f < count; ++f) {
        for (size_t i = 0; i < kFrame; ++i) {
            const double t = static_cast<double>(f * kFrame + i) / 48000.0;
            const auto value =
                static_cast<float>(kToneAmplitude * std::sin(2.0 * M_PI * 440.0 * t));
            pcm[2 * i] = value;
            pcm[2 * i + 1] = value;
        }
        const int32_t n = encoder->encode(pcm.data(), static_cast<int32_t>(kFrame), encoded.data(),
                                          static_cast<int32_t>(encoded.size()));
        EXPECT_GT(n, 0);
        std::vector<uint8_t> message;
        writeAudioMessage(message, static_cast<uint16_t>(f), static_cast<uint32_t>(20 * f),
                          encoded.data(), static_cast<size_t>(std::max(n, 0)));
        messages.push_back(message);
    }
    return messages;
}

Outcome run(const PlayoutCase& c) {
    const size_t count = static_cast<size_t>(c.seconds * 50.0);
    const std::vector<std::vector<uint8_t>> messages = toneMessages(count);
    // A reliable, ordered channel: a packet never overtakes the one before it.
    std::vector<double> arrivals(count);
    for (size_t n = 0; n < count; ++n) {
        const double sent = 20.0 * static_cast<double>(n);
        arrivals[n] = sent + kBaseDelayMs + c.delay(n, sent);
        if (n > 0) {
            arrivals[n] = std::max(arrivals[n], arrivals[n - 1]);
        }
    }

    PlayoutStats stats;
    PlaybackAdapter adapter(&stats, nullptr);
    double nowMs = 0.0;
    adapter.setClock([&] { return static_cast<uint32_t>(nowMs); });
    const double blockMs = kBlockFrames / 48.0 / (1.0 + c.hostPpm * 1e-6);
    Outcome outcome;
    std::vector<float> out(static_cast<size_t>(kBlockFrames) * 2);
    size_t next = 0;
    uint64_t underrunsAtOneSecond = 0;
    bool probed = false;
    std::vector<double> lastDelays;
    for (double device = 0.0; device < c.seconds * 1000.0; device += blockMs) {
        while (next < count && arrivals[next] <= device) {
            nowMs = arrivals[next];
            adapter.acceptPacket(messages[next].data(), messages[next].size(),
                                 static_cast<uint32_t>(nowMs));
            ++next;
        }
        nowMs = device;
        adapter.readFrames(out.data(), static_cast<size_t>(kBlockFrames));
        for (size_t i = 0; i < out.size(); i += 2) {
            outcome.left.push_back(out[i]);
        }
        if (device < 1000.0) {
            underrunsAtOneSecond = stats.underruns.load();
        }
        if (device >= c.seconds * 1000.0 - 2000.0) {
            lastDelays.push_back(stats.delayMs.load());
        }
        if (!probed && device >= c.probeSeconds * 1000.0) {
            probed = true;
            outcome.targetMsAtProbe = stats.targetDelayMs.load();
        }
    }
    outcome.underrunsAfterFirstSecond = stats.underruns.load() - underrunsAtOneSecond;
    outcome.finalTargetMs = stats.targetDelayMs.load();
    std::sort(lastDelays.begin(), lastDelays.end());
    outcome.finalDelayMs = lastDelays.empty() ? 0.0 : lastDelays[lastDelays.size() / 2];
    outcome.stretched = PlaybackAdapterProbe::stretchedFrames(adapter);
    outcome.cut = PlaybackAdapterProbe::cutFrames(adapter);
    outcome.concealed = PlaybackAdapterProbe::concealedFrames(adapter);
    return outcome;
}

// Runs of at least 8 samples of exact silence after the first sound: the tone never has them,
// concealment never makes them.
size_t gaps(const std::vector<float>& left) {
    size_t start = 0;
    while (start < left.size() && left[start] == 0.0f) {
        ++start;
    }
    size_t count = 0;
    size_t run = 0;
    for (size_t i = start; i < left.size(); ++i) {
        run = left[i] == 0.0f ? run + 1 : 0;
        count += run == 8 ? 1 : 0;
    }
    return count;
}

float steepestStep(const std::vector<float>& left) {
    float steepest = 0.0f;
    for (size_t i = 1; i < left.size(); ++i) {
        steepest = std::max(steepest, std::fabs(left[i] - left[i - 1]));
    }
    return steepest;
}

// The tone's frequency in every 100 ms block after the first second, from its rising zero
// crossings (placed between samples by interpolation): the largest relative error. A playout
// that lengthened or shortened audio by playing it at another rate would move it by as much as
// it stretched within the block.
double worstPitchError(const std::vector<float>& left, double hz) {
    constexpr size_t kBlock = 4800;
    double worst = 0.0;
    for (size_t start = 48000; start + kBlock <= left.size(); start += kBlock) {
        double first = -1.0;
        double last = -1.0;
        int crossings = 0;
        for (size_t i = start + 1; i < start + kBlock; ++i) {
            if (left[i - 1] < 0.0f && left[i] >= 0.0f) {
                const double at = static_cast<double>(i - 1) +
                                  static_cast<double>(-left[i - 1] / (left[i] - left[i - 1]));
                first = first < 0.0 ? at : first;
                last = at;
                ++crossings;
            }
        }
        if (crossings < 3) {
            continue;  // silence or concealment, not the tone
        }
        const double measured = static_cast<double>(crossings - 1) * 48000.0 / (last - first);
        worst = std::max(worst, std::abs(measured / hz - 1.0));
    }
    return worst;
}

// 10 ms windows after the first second whose level is under 30 % of the median window's: what a
// listener hears as the sound fading away and back.
size_t dips(const std::vector<float>& left) {
    constexpr size_t kWindow = 480;
    std::vector<float> levels;
    for (size_t start = 48000; start + kWindow <= left.size(); start += kWindow) {
        double sum = 0.0;
        for (size_t i = start; i < start + kWindow; ++i) {
            sum += static_cast<double>(left[i]) * left[i];
        }
        levels.push_back(static_cast<float>(std::sqrt(sum / kWindow)));
    }
    if (levels.empty()) {
        return 0;
    }
    std::vector<float> sorted = levels;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const float floor = 0.3f * sorted[sorted.size() / 2];
    return static_cast<size_t>(
        std::count_if(levels.begin(), levels.end(), [floor](float l) { return l < floor; }));
}

class AdaptivePlayout : public testing::TestWithParam<PlayoutCase> {};

TEST_P(AdaptivePlayout, HoldsUpAgainstTheScript) {
    const PlayoutCase& c = GetParam();
    const Outcome o = run(c);
    std::printf(
        "%s: underruns after 1 s %llu, gaps %zu, target %.1f ms at %.0f s, %.1f ms at the end, "
        "median delay %.1f ms over the last 2 s, stretched %llu, cut %llu and concealed %llu "
        "frames, "
        "steepest step "
        "%.4f, pitch off by at most %.2f %%, dips %zu\n",
        c.name, static_cast<unsigned long long>(o.underrunsAfterFirstSecond), gaps(o.left),
        o.targetMsAtProbe, c.probeSeconds, o.finalTargetMs, o.finalDelayMs,
        static_cast<unsigned long long>(o.stretched), static_cast<unsigned long long>(o.cut),
        static_cast<unsigned long long>(o.concealed), static_cast<double>(steepestStep(o.left)),
        100.0 * worstPitchError(o.left, 440.0), dips(o.left));
    EXPECT_LE(o.underrunsAfterFirstSecond, c.mostLateUnderruns);
    if (c.smooth) {
        EXPECT_EQ(gaps(o.left), 0u);
        // The 440 Hz tone moves at most 0.0173 a sample; a click or a torn join would jump by
        // a large part of its 0.3 amplitude.
        EXPECT_LT(steepestStep(o.left), 0.04f);
        // A late frame is concealed at the sound's own level.
        EXPECT_EQ(dips(o.left), 0u);
    }
    if (c.smooth) {
        // Every delay change, and the concealment of a late frame, keeps the pitch (within
        // 0.5 %, what a listener could begin to hear).
        EXPECT_LT(worstPitchError(o.left, 440.0), 0.005);
    }
    EXPECT_GE(o.targetMsAtProbe, c.leastTargetMsAt);
    EXPECT_LE(o.finalTargetMs, c.mostFinalTargetMs);
    // Waiting audio swings by a frame between packets: its median is half a frame over its low.
    EXPECT_LE(o.finalDelayMs, o.finalTargetMs + c.mostFinalExcessMs + 10.0)
        << "the delay came back down to the target";
}

double steady(size_t, double) {
    return 0.0;
}

// 40 ms of nothing at 5 s, then what was held up arrives at once.
double lateBurst(size_t, double sent) {
    return sent >= 5000.0 && sent < 5040.0 ? 5040.0 - sent : 0.0;
}

// Uniform jitter whose range grows from 0 to 30 ms over 20 s; fixed seed.
double risingJitter(size_t n, double sent) {
    static std::mt19937 random(7);
    if (n == 0) {
        random.seed(7);
    }
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    return spread(random) * 30.0 * std::min(sent / 20000.0, 1.0);
}

// Every 2 s from 3 s, one frame comes 3-12 ms late (as from a sender held up under load);
// those behind it wait for it on the ordered channel.
double lateFrames(size_t n, double sent) {
    if (sent < 3000.0 || n % 100 != 0) {
        return 0.0;
    }
    return 3.0 + static_cast<double>((n / 100) % 4) * 3.0;
}

// A 3 s outage from 5 s: everything sent meanwhile arrives when the link is back.
double outage(size_t, double sent) {
    return sent >= 5000.0 && sent < 8000.0 ? 8000.0 - sent : 0.0;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, AdaptivePlayout,
    testing::Values(
        PlayoutCase{"Steady", 20.0, steady, 0.0, true, 0, 0.0, 0.0, 5.4},
        // The late burst is concealed, the target rises over what was missing, and steadiness
        // brings it back down.
        PlayoutCase{"OneLateBurst", 40.0, lateBurst, 0.0, true, 1, 30.0, 6.0, 8.0},
        // The reserve is kept at the lowest point of each window, so a buffer that follows the
        // jitter up needs no higher target.
        PlayoutCase{"RisingJitter", 25.0, risingJitter, 0.0, true, 2, 0.0, 0.0, 45.0, 40.0},
        // A device 0.05 % fast drains the buffer by 0.5 ms a second: stretched, never starved.
        PlayoutCase{"HostClockFast", 30.0, steady, 500.0, true, 0, 0.0, 0.0, 5.4},
        // 0.05 % slow: audio piles up and is cut.
        PlayoutCase{"HostClockSlow", 30.0, steady, -500.0, true, 0, 0.0, 0.0, 5.4},
        // An outage is not jitter: the target stays low and the backlog it leaves is gone
        // within 2 s of its end.
        PlayoutCase{"Outage", 12.0, outage, 0.0, false, 1, 0.0, 0.0, 8.0},
        // A frame late now and then may run the playout dry, once each at most; the listener
        // hears no dip.
        PlayoutCase{"LateFrames", 30.0, lateFrames, 0.0, true, 14, 0.0, 0.0, 20.0}),
    [](const testing::TestParamInfo<PlayoutCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace duetline
