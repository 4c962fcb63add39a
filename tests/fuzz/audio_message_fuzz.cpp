// The host's receive path as a joiner (or anyone who completes the WebRTC handshake) can drive
// it: any bytes as "audio" channel messages, at any arrival times, played out in any block
// sizes through the real Opus decoder. Output must stay finite and within [-1, 1], every
// requested sample must be written, and nothing may be written past the block.
//
// Input: a 4-byte starting clock (ms, so wrap-around is reachable), then records of
//   u16 clock step in ms before the message arrives,
//   u16 message length (low 11 bits, 0..2047, so over-long messages occur too),
//   the message bytes (as many as the input still holds),
//   u16 playback after it: (low 11 bits) frames per readFrames call, repeated (high 5 bits)+1
//       times; the clock moves on by the time played.
// All fields little-endian.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../audio/jitter_buffer_probe.h"
#include "../audio/playback_adapter_probe.h"
#include "audio/audio_format.h"
#include "audio/playback_adapter.h"
#include "fuzz_support.h"

namespace {

using duetline::JitterBufferProbe;
using duetline::kChannelCount;
using duetline::PlaybackAdapter;
using duetline::PlaybackAdapterProbe;
using duetline::fuzz::require;

constexpr size_t kMaxBlockFrames = 2047;
constexpr size_t kSentinelCount = 64;
constexpr float kSentinel = -7.25f;  // out of range, so no real sample equals it
constexpr size_t kSampleRate = duetline::kSampleRateHz;

// Kept between runs so the real-time path is exercised without a fresh allocation per input.
std::vector<float>& outputBuffer() {
    static std::vector<float> buffer(kMaxBlockFrames * kChannelCount + kSentinelCount);
    return buffer;
}

const std::vector<float>& sentinels() {
    static const std::vector<float> values(kSentinelCount, kSentinel);
    return values;
}

// Left out of the coverage map: the checks would otherwise cost more than the code they check.
__attribute__((no_sanitize("coverage"))) void playBlock(PlaybackAdapter& adapter, size_t frames) {
    std::vector<float>& buffer = outputBuffer();
    const size_t samples = frames * kChannelCount;
    // NaN where samples are due, so one left unwritten is caught as not finite.
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(samples), std::nanf(""));
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(samples),
              buffer.begin() + static_cast<std::ptrdiff_t>(samples + kSentinelCount), kSentinel);

    const size_t decoded = adapter.readFrames(buffer.data(), frames);

    require(decoded <= frames, "no more decoded frames than asked for");
    // One pass without branches per sample: the checks must not cost more than the code under
    // test. NaN and infinities fail the range test, so it also catches unwritten samples.
    bool inRange = true;
    for (size_t i = 0; i < samples; ++i) {
        inRange &= buffer[i] >= -1.0f && buffer[i] <= 1.0f;
    }
    require(inRange, "every output sample is written, finite and within [-1, 1]");
    require(std::memcmp(buffer.data() + samples, sentinels().data(),
                        kSentinelCount * sizeof(float)) == 0,
            "nothing written past the block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    duetline::fuzz::ByteReader input(data, size);
    uint32_t nowMs = input.take(4);
    uint64_t playedFrames = 0;  // the clock follows the playback too, as the real one would

    duetline::PlayoutStats stats;
    std::atomic<float> receivedLevel{0.0f};
    PlaybackAdapter adapter(&stats, &receivedLevel);
    adapter.setClock([&nowMs] { return nowMs; });
    require(PlaybackAdapterProbe::hasDecoder(adapter), "the decoder can be made");

    // The null message a misbehaving caller might pass is dropped like any malformed one.
    adapter.acceptPacket(nullptr, 0, nowMs);

    uint64_t messages = 1;
    while (input.remaining() > 0) {
        nowMs += input.take(2);
        size_t length = input.take(2) & 0x7FF;
        const uint8_t* message = input.span(length);
        // A copy of exactly the message's size, so AddressSanitizer sees any read past it.
        const std::vector<uint8_t> owned(message, message + length);
        adapter.acceptPacket(owned.empty() ? nullptr : owned.data(), owned.size(), nowMs);
        ++messages;

        require(PlaybackAdapterProbe::receivedCount(adapter) == messages,
                "every message is counted");
        require(JitterBufferProbe::depth(PlaybackAdapterProbe::jitterBuffer(adapter)) <=
                    duetline::JitterBuffer::kMaxWaiting,
                "at most six packets wait");

        const uint32_t playback = input.take(2);
        const size_t frames = playback & 0x7FF;
        const size_t repeats = (playback >> 11) + 1;
        for (size_t i = 0; frames > 0 && i < repeats; ++i) {
            playBlock(adapter, frames);
            const int32_t pending =
                JitterBufferProbe::pendingConceal(PlaybackAdapterProbe::jitterBuffer(adapter));
            require(pending >= 0 && pending < duetline::JitterBuffer::kMaxConcealedGap,
                    "owed concealment stays within a small gap");
            const float level = receivedLevel.load();
            require(std::isfinite(level) && level >= 0.0f && level <= 1.0f,
                    "received level within [0, 1]");
            const uint64_t before = playedFrames * 1000 / kSampleRate;
            playedFrames += frames;
            nowMs += static_cast<uint32_t>(playedFrames * 1000 / kSampleRate - before);
        }
    }
    return 0;
}
