#pragma once
// Owning wrapper of one Opus decoder. Every failure comes out as silence, so the playback path
// never has to tell a bad packet from a lost one.

#include <cstdint>
#include <memory>
#include <optional>

struct OpusDecoder;

namespace duetline {

class AudioDecoder {
public:
    // Empty when Opus refuses the rate or channel count.
    static std::optional<AudioDecoder> create(int32_t sampleRate, int32_t channels);

    // Decodes one packet into frameSize x channels interleaved samples clamped to -1..1; a null
    // or empty packet is concealed as lost. Returns samples per channel written (the rest of
    // the frame is zeroed), frameSize of zeros when Opus rejects the packet, or -1 without a
    // decoder (output untouched).
    int32_t decode(const uint8_t* data, int32_t length, float* pcm, int32_t frameSize, bool fec);

    int32_t channelCount() const { return channels_; }

private:
    struct Destroy {
        void operator()(OpusDecoder* decoder) const;
    };
    AudioDecoder(OpusDecoder* owned, int32_t channelCount)
        : handle_(owned), channels_(channelCount) {}

    std::unique_ptr<OpusDecoder, Destroy> handle_;  // empty once moved from
    int32_t channels_ = 0;
};

}  // namespace duetline
