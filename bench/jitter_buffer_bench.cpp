// Cost of the host's receive path: one acceptPacket on the packet thread, and the readFrames
// calls (128-frame device blocks, decode included) that make up one 20 ms frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/audio_encoder.h"
#include "audio/audio_format.h"
#include "audio/audio_packet.h"
#include "audio/playback_adapter.h"

namespace {

using duetline::PlaybackAdapter;

constexpr size_t kFrame = duetline::kFrameSamplesPerChannel;

std::vector<std::vector<uint8_t>> encodeSpeechLike(size_t count) {
    std::optional<duetline::AudioEncoder> encoder = duetline::AudioEncoder::create(48000, 2, 64000);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<float> pcm(kFrame * 2);
    for (size_t f = 0; encoder && f < count; ++f) {
        for (size_t i = 0; i < kFrame; ++i) {
            const double t = static_cast<double>(f * kFrame + i) / 48000.0;
            const auto value = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) +
                                                  0.1 * std::sin(2 * M_PI * 1330 * t));
            pcm[2 * i] = value;
            pcm[2 * i + 1] = value;
        }
        std::vector<uint8_t> packet(1500);
        const int32_t n = encoder->encode(pcm.data(), static_cast<int32_t>(kFrame), packet.data(),
                                          static_cast<int32_t>(packet.size()));
        packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
        packets.push_back(packet);
    }
    return packets;
}

// Sequence numbers run on with nothing read, so past the sixth packet every call also evicts:
// the dearest filing there is.
void BM_AcceptPacket(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>> packets = encodeSpeechLike(50);
    duetline::PlayoutStats stats;
    std::atomic<float> receivedLevel{0.0f};
    PlaybackAdapter adapter(&stats, &receivedLevel);
    std::vector<std::vector<uint8_t>> messages(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        duetline::writeAudioMessage(messages[i], 0, 0, packets[i].data(), packets[i].size());
    }
    uint16_t seq = 0;
    uint32_t ms = 0;
    size_t k = 0;
    for (auto _ : state) {
        // Renumbering in place costs six byte stores, next to nothing beside the filing.
        std::vector<uint8_t>& message = messages[k];
        message[0] = static_cast<uint8_t>(seq & 0xFF);
        message[1] = static_cast<uint8_t>(seq >> 8);
        for (int i = 0; i < 4; ++i) {
            message[2 + i] = static_cast<uint8_t>(ms >> (8 * i));
        }
        adapter.acceptPacket(message.data(), message.size(), ms);
        ++seq;
        ms += 20;
        k = (k + 1) % packets.size();
    }
}
BENCHMARK(BM_AcceptPacket);

// One 20 ms frame as the device takes it: seven 128-frame blocks and one of 64.
void BM_ReadFramesPerFrame(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>> packets = encodeSpeechLike(50);
    duetline::PlayoutStats stats;
    std::atomic<float> receivedLevel{0.0f};
    PlaybackAdapter adapter(&stats, &receivedLevel);
    uint32_t clockMs = 0;
    adapter.setClock([&clockMs] { return clockMs; });
    std::vector<uint8_t> message;
    std::vector<float> block(128 * 2);
    uint16_t seq = 0;
    size_t k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        duetline::writeAudioMessage(message, seq, clockMs, packets[k].data(), packets[k].size());
        adapter.acceptPacket(message.data(), message.size(), clockMs);
        state.ResumeTiming();
        size_t audio = 0;
        for (int b = 0; b < 7; ++b) {
            audio += adapter.readFrames(block.data(), 128);
        }
        audio += adapter.readFrames(block.data(), 64);
        benchmark::DoNotOptimize(audio);
        benchmark::DoNotOptimize(block.data());
        ++seq;
        clockMs += 20;
        k = (k + 1) % packets.size();
    }
}
BENCHMARK(BM_ReadFramesPerFrame);

// The decoder alone, for comparison with the frame above.
void BM_DecodeOnly(benchmark::State& state) {
    const std::vector<std::vector<uint8_t>> packets = encodeSpeechLike(50);
    std::optional<duetline::AudioDecoder> decoder = duetline::AudioDecoder::create(48000, 2);
    std::vector<float> pcm(kFrame * 2);
    size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder->decode(packets[k].data(),
                                                 static_cast<int32_t>(packets[k].size()),
                                                 pcm.data(), static_cast<int32_t>(kFrame), false));
        k = (k + 1) % packets.size();
    }
}
BENCHMARK(BM_DecodeOnly);

}  // namespace

BENCHMARK_MAIN();
