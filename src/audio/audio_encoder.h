#pragma once
// Owning wrapper of one Opus encoder set up for the joiner's voice.

#include <cstdint>
#include <memory>
#include <optional>

struct OpusEncoder;

namespace duetline {

class AudioEncoder {
public:
    // Voice over IP, in-band FEC on, complexity 5, DTX off. Empty when Opus refuses.
    static std::optional<AudioEncoder> create(int32_t sampleRate, int32_t channels,
                                              int32_t bitrate);

    // Bytes written to out, or a negative Opus error (-1 when there is no encoder).
    int32_t encode(const float* pcm, int32_t frameSize, uint8_t* out, int32_t outCapacity);

private:
    struct Destroy {
        void operator()(OpusEncoder* encoder) const;
    };
    explicit AudioEncoder(OpusEncoder* owned) : handle_(owned) {}

    std::unique_ptr<OpusEncoder, Destroy> handle_;  // empty once moved from
};

}  // namespace duetline
