/*
 * Compresses float frames into Opus packets with the codec's speech mode; create makes and
 * configures the encoder, and encode passes each frame straight to it.
 */
#include "audio/audio_encoder.h"

#include <opus/opus.h>

namespace duetline {

std::optional<AudioEncoder> AudioEncoder::create(int32_t sampleRate, int32_t channels,
                                                 int32_t bitrate) {
    int error = OPUS_OK;
    AudioEncoder made(opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_VOIP, &error));
    if (!made.handle_ || error != OPUS_OK) {
        return std::nullopt;
    }
    // The codec applies its own limits to these; their results are not needed.
    OpusEncoder* encoder = made.handle_.get();
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    // With discontinuous transmission off, silence is still encoded as regular packets.
    opus_encoder_ctl(encoder, OPUS_SET_DTX(0));
    return made;
}

void AudioEncoder::Destroy::operator()(OpusEncoder* encoder) const {
    opus_encoder_destroy(encoder);
}

int32_t AudioEncoder::encode(const float* pcm, int32_t frameSize, uint8_t* out,
                             int32_t outCapacity) {
    if (!handle_) {
        return -1;
    }
    // Yields the packet's byte count or a negative Opus code; -1 is also Opus's bad-argument code,
    // so it does not single out a missing encoder.
    return opus_encode_float(handle_.get(), pcm, frameSize, out, outCapacity);
}

}  // namespace duetline
