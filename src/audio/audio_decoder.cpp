/*
 * Turns Opus packets into float samples through a decoder handle that has exactly one owner. The
 * handle carries the stream's state from packet to packet, so packets of one stream go through the
 * same object in playback order. A moved-from object has no handle, and its decode() returns -1.
 */
#include "audio/audio_decoder.h"

#include <algorithm>
#include <utility>

#include <opus/opus.h>

namespace duetline {

std::optional<AudioDecoder> AudioDecoder::create(int32_t sampleRate, int32_t channels) {
    int error = OPUS_OK;
    OpusDecoder* handle = opus_decoder_create(sampleRate, channels, &error);
    if (handle == nullptr || error != OPUS_OK) {
        if (handle != nullptr) {
            opus_decoder_destroy(handle);
        }
        return std::nullopt;
    }
    return AudioDecoder(handle, channels);
}

AudioDecoder::AudioDecoder(AudioDecoder&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)), channels(std::exchange(other.channels, 0)) {}

AudioDecoder& AudioDecoder::operator=(AudioDecoder&& other) noexcept {
    if (this != &other) {
        // The old decoder is freed before the handle is overwritten, or it would leak.
        if (handle != nullptr) {
            opus_decoder_destroy(handle);
        }
        handle = std::exchange(other.handle, nullptr);
        channels = std::exchange(other.channels, 0);
    }
    return *this;
}

AudioDecoder::~AudioDecoder() {
    if (handle != nullptr) {
        opus_decoder_destroy(handle);
    }
}

// Runs on the audio thread: no allocation, only the codec and two passes over the frame.
int32_t AudioDecoder::decode(const uint8_t* data, int32_t length, float* pcm, int32_t frameSize,
                             bool fec) {
    if (handle == nullptr || pcm == nullptr || frameSize <= 0) {
        return -1;
    }
    if (data == nullptr || length <= 0) {
        data = nullptr;
        length = 0;
        // Without a packet there is no redundancy to read, so Opus is asked for plain concealment.
        fec = false;
    }
    const int32_t n = opus_decode_float(handle, data, length, pcm, frameSize, fec ? 1 : 0);
    const int32_t capacity = frameSize * channels;
    // Handled before n serves as a count: a negative one would put the fill below ahead of the
    // buffer.
    if (n < 0) {
        std::fill(pcm, pcm + capacity, 0.0f);
        return frameSize;
    }
    // n counts per channel: with frameSize 960 and two channels, a 480-sample packet gives 960
    // values to clamp, then 960 zeros.
    const int32_t produced = std::min(n * channels, capacity);
    for (int32_t i = 0; i < produced; ++i) {
        pcm[i] = std::clamp(pcm[i], -1.0f, 1.0f);
    }
    std::fill(pcm + produced, pcm + capacity, 0.0f);
    return n;
}

}  // namespace duetline
