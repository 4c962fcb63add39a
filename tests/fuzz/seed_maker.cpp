// Writes the seed corpus that needs the program's own parts to make: audio messages from the
// real Opus encoder and message writer, signaling messages from the real writer around a real
// webrtcbin offer and answer, and those two SDP texts. Run inside a fresh network namespace
// (scripts/fuzz.sh --seeds), so the candidates in the SDP name no real interface.
//
// Usage: fuzz_seed_maker CORPUS_DIR

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_encoder.h"
#include "audio/audio_format.h"
#include "audio/audio_packet.h"
#include "config/app_config.h"
#include "peer/peer_link.h"
#include "signaling/signal_message.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kFrameSamples = static_cast<int32_t>(duetline::kFrameSamplesPerChannel);
constexpr double kPi = 3.14159265358979323846;

bool writeFile(const fs::path& path, const void* bytes, size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    return static_cast<bool>(file);
}

bool writeText(const fs::path& path, const std::string& text) {
    return writeFile(path, text.data(), text.size());
}

// One 20 ms stereo frame of a tone, continuing from the previous one.
std::vector<uint8_t> encodeFrame(duetline::AudioEncoder& encoder, int frameIndex, float amplitude) {
    std::vector<float> pcm(kFrameSamples * 2);
    for (int i = 0; i < kFrameSamples; ++i) {
        const double t = (frameIndex * kFrameSamples + i) / 48000.0;
        pcm[static_cast<size_t>(2 * i)] =
            amplitude * static_cast<float>(std::sin(2 * kPi * 440 * t));
        pcm[static_cast<size_t>(2 * i + 1)] =
            amplitude * static_cast<float>(std::sin(2 * kPi * 660 * t));
    }
    std::vector<uint8_t> packet(1500);
    const int32_t n = encoder.encode(pcm.data(), kFrameSamples, packet.data(), 1500);
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return packet;
}

// The record format of audio_message_fuzz.cpp.
class AudioSeed {
public:
    explicit AudioSeed(uint32_t startMs) { put(startMs, 4); }

    // step: clock ms before arrival; then `repeats` reads of `frames` frames each.
    void record(uint16_t step, const std::vector<uint8_t>& message, uint16_t frames,
                uint16_t repeats) {
        put(step, 2);
        put(static_cast<uint32_t>(message.size()), 2);
        bytes_.insert(bytes_.end(), message.begin(), message.end());
        put(static_cast<uint32_t>(((repeats - 1) << 11) | frames), 2);
    }

    bool save(const fs::path& path) const { return writeFile(path, bytes_.data(), bytes_.size()); }

private:
    void put(uint32_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    }

    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> audioMessage(uint16_t seq, uint32_t timestamp,
                                  const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> message;
    duetline::writeAudioMessage(message, seq, timestamp, payload.data(), payload.size());
    return message;
}

bool makeAudioSeeds(const fs::path& dir) {
    std::optional<duetline::AudioEncoder> encoder = duetline::AudioEncoder::create(48000, 2, 64000);
    if (!encoder) {
        return false;
    }
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 16; ++i) {
        frames.push_back(encodeFrame(*encoder, i, i < 12 ? 0.5f : 1.4f));  // the last ones clip
    }
    std::vector<uint8_t> silence;
    duetline::writeSilenceMessage(silence);
    bool ok = true;

    // A steady call: one frame per 20 ms of playback, read in two 10 ms blocks.
    AudioSeed steady(1000);
    for (uint16_t i = 0; i < 12; ++i) {
        steady.record(0, audioMessage(static_cast<uint16_t>(100 + i), 40u + 20u * i, frames[i]),
                      480, 2);
    }
    ok = ok && steady.save(dir / "steady");

    // Jitter, a swapped pair, a lost frame and small device blocks.
    AudioSeed jitter(5000);
    const uint16_t order[] = {0, 1, 3, 2, 4, 6, 7, 8, 9, 10, 11};
    const uint16_t steps[] = {0, 5, 0, 12, 3, 30, 0, 8, 2, 15, 0};
    for (size_t k = 0; k < sizeof(order) / sizeof(order[0]); ++k) {
        const uint16_t i = order[k];
        jitter.record(steps[k], audioMessage(i, 20u * i, frames[i]), 128, 7);
    }
    ok = ok && jitter.save(dir / "jitter_loss");

    // Muted ticks send only the silence byte; the numbers skip over them.
    AudioSeed muted(200);
    for (uint16_t i = 0; i < 4; ++i) {
        muted.record(0, silence, 960, 1);
    }
    for (uint16_t i = 0; i < 6; ++i) {
        muted.record(0, audioMessage(static_cast<uint16_t>(9 + i), 180u + 20u * i, frames[i]), 960,
                     1);
    }
    ok = ok && muted.save(dir / "muted_then_voice");

    // Both clocks and the sequence numbers wrap during the call; the loud frames clip.
    AudioSeed wrap(0xFFFFFF80u);
    for (uint16_t i = 0; i < 8; ++i) {
        wrap.record(
            0, audioMessage(static_cast<uint16_t>(65532 + i), 0xFFFFFFA0u + 20u * i, frames[8 + i]),
            240, 4);
    }
    ok = ok && wrap.save(dir / "wrap_and_clip");

    // Malformed first (an over-long one still fixes the baseline), an empty payload, a late one.
    AudioSeed odd(300);
    odd.record(0, std::vector<uint8_t>(1501, 0x11), 0, 1);
    odd.record(0, {0x01}, 0, 1);
    odd.record(0, {0x05, 0x00, 0x00}, 0, 1);
    odd.record(0, audioMessage(7, 2000, {}), 960, 1);
    odd.record(0, audioMessage(8, 2020, frames[0]), 960, 1);
    odd.record(250, audioMessage(9, 2040, frames[1]), 960, 1);
    odd.record(0, audioMessage(20, 2300, frames[2]), 960, 3);
    ok = ok && odd.save(dir / "malformed_late_gap");

    // A burst after a stall: more packets wait than the buffer keeps, so some are evicted.
    AudioSeed burst(7000);
    burst.record(0, audioMessage(40, 0, frames[0]), 960, 1);
    for (uint16_t i = 1; i < 10; ++i) {
        burst.record(i == 1 ? 90 : 0,
                     audioMessage(static_cast<uint16_t>(40 + i), 20u * i, frames[i]), 0, 1);
    }
    burst.record(0, silence, 960, 8);
    ok = ok && burst.save(dir / "burst_evicts");
    return ok;
}

struct SdpPair {
    std::string offer;
    std::string answer;
};

std::optional<SdpPair> makeSdpPair() {
    duetline::AppConfig config;
    config.stun.clear();  // no ICE server: nothing but this namespace's own interfaces
    std::unique_ptr<duetline::PeerLink> host = duetline::PeerLink::create(config);
    std::unique_ptr<duetline::PeerLink> joiner = duetline::PeerLink::create(config);
    if (!host || !joiner) {
        return std::nullopt;
    }
    host->setCallbacks({});
    joiner->setCallbacks({});
    std::optional<SdpPair> pair;
    if (host->openAudioChannel()) {
        if (std::optional<std::string> offer = host->createOffer();
            offer && joiner->applyOffer(*offer)) {
            if (std::optional<std::string> answer = joiner->createAnswer()) {
                pair = SdpPair{*offer, *answer};
            }
        }
    }
    joiner->close();
    host->close();
    return pair;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const fs::path corpus = argv[1];
    if (!makeAudioSeeds(corpus / "audio_message")) {
        std::fprintf(stderr, "cannot make the audio seeds\n");
        return 1;
    }
    const std::optional<SdpPair> sdp = makeSdpPair();
    if (!sdp) {
        std::fprintf(stderr, "cannot make an offer and an answer\n");
        return 1;
    }
    const fs::path sdpDir = corpus / "remote_sdp";
    const fs::path signalDir = corpus / "signal_message";
    const bool ok =
        writeText(sdpDir / "webrtcbin_offer", sdp->offer) &&
        writeText(sdpDir / "webrtcbin_answer", sdp->answer) &&
        writeText(signalDir / "hello", duetline::makeSignalMessage("hello")) &&
        writeText(signalDir / "offer", duetline::makeSignalMessage("offer", sdp->offer)) &&
        writeText(signalDir / "answer", duetline::makeSignalMessage("answer", sdp->answer)) &&
        writeText(signalDir / "answer_without_sdp", duetline::makeSignalMessage("answer")) &&
        writeText(signalDir / "hello_resume",
                  duetline::makeSignalMessage("hello", std::nullopt, "4TGHbWp0rL9xVvY2mKd8QzNc")) &&
        writeText(signalDir / "hello_with_extras",
                  R"({"type":"hello","sdp":"ignored","seq":[1,2.5e3,null,true],)"
                  R"("x":{"y":"\u00e9\ud83c\udfb5"}})");
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds\n");
        return 1;
    }
    std::printf("seeds written to %s\n", corpus.c_str());
    return 0;
}
