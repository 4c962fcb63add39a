/*
 * Turns Opus packets into float samples and hides losses: create gives a decoder or nothing, and
 * decode fills the whole frame on every path past its argument check.
 */
#include "audio/audio_decoder.h"

#include <algorithm>

#include <opus/opus.h>

namespace duetline {

std::optional<AudioDecoder> AudioDecoder::create(int32_t sampleRate, int32_t channels) {
    int error = OPUS_OK;
    AudioDecoder made(opus_decoder_create(sampleRate, channels, &error), channels);
    if (!made.handle_ || error != OPUS_OK) {
        return std::nullopt;
    }
    return made;
}

void AudioDecoder::Destroy::operator()(OpusDecoder* decoder) const {
    opus_decoder_destroy(decoder);
}

// Runs on the audio thread: no allocation, only the codec and two passes over the frame.
int32_t AudioDecoder::decode(const uint8_t* data, int32_t length, float* pcm, int32_t frameSize,
                             bool fec) {
    if (!handle_ || pcm == nullptr || frameSize <= 0) {
        return -1;
    }
    if (data == nullptr || length <= 0) {
        // Opus conceals a loss when given null data and zero length; fec goes off because there is
        // no packet to recover from.
        data = nullptr;
        length = 0;
        fec = false;
    }
    const int32_t n = opus_decode_float(handle_.get(), data, length, pcm, frameSize, fec ? 1 : 0);
    const int32_t capacity = frameSize * channels_;
    if (n < 0) {
        std::fill(pcm, pcm + capacity, 0.0f);
        return frameSize;
    }
    // Opus counts per channel: 480 returned for a 960-sample stereo frame means 960 floats clamped
    // and the other 960 zeroed.
    const int32_t produced = std::min(n * channels_, capacity);
    for (int32_t i = 0; i < produced; ++i) {
        pcm[i] = std::clamp(pcm[i], -1.0f, 1.0f);
    }
    std::fill(pcm + produced, pcm + capacity, 0.0f);
    return n;
}

}  // namespace duetline
