/*
 * Compresses float samples into Opus packets through an encoder handle with a single owner.
 * create() applies the settings before handing the object out, so the first encode() already uses
 * them. The encoder's state runs on between calls, so frames must be passed in capture order.
 */
#include "audio/audio_encoder.h"

#include <utility>

#include <opus/opus.h>

namespace duetline {

std::optional<AudioEncoder> AudioEncoder::create(int32_t sampleRate, int32_t channels,
                                                 int32_t bitrate) {
    int error = OPUS_OK;
    OpusEncoder* handle = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_VOIP, &error);
    if (handle == nullptr || error != OPUS_OK) {
        if (handle != nullptr) {
            opus_encoder_destroy(handle);
        }
        return std::nullopt;
    }
    // The codec applies its own limits to these; their results are not needed.
    opus_encoder_ctl(handle, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(handle, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(handle, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(handle, OPUS_SET_DTX(0));
    return AudioEncoder(handle);
}

// Clearing the source's handle keeps two destructors from freeing one encoder.
AudioEncoder::AudioEncoder(AudioEncoder&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)) {}

AudioEncoder& AudioEncoder::operator=(AudioEncoder&& other) noexcept {
    if (this != &other) {
        if (handle != nullptr) {
            opus_encoder_destroy(handle);
        }
        handle = std::exchange(other.handle, nullptr);
    }
    return *this;
}

AudioEncoder::~AudioEncoder() {
    if (handle != nullptr) {
        opus_encoder_destroy(handle);
    }
}

int32_t AudioEncoder::encode(const float* pcm, int32_t frameSize, uint8_t* out,
                             int32_t outCapacity) {
    if (handle == nullptr) {
        return -1;
    }
    // frameSize counts per channel: 960 at 48 kHz is 20 ms, and with two channels pcm must hold
    // 1920 floats. Opus accepts only its fixed frame durations and returns a negative error for
    // others.
    return opus_encode_float(handle, pcm, frameSize, out, outCapacity);
}

}  // namespace duetline
