#pragma once
// The host's receive path: files every message of the "audio" channel in a jitter buffer
// (packet thread) and hands decoded 20 ms frames to the playback device (audio thread),
// publishing the received level on the way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "audio/audio_decoder.h"
#include "audio/jitter_buffer.h"
#include "audio/playback_stream.h"
#include "audio/playout_delay.h"
#include "call/call_status.h"

namespace duetline {

class PlaybackAdapter : public PlaybackStream::FrameSource {
public:
    static constexpr size_t kSlotCount = 32;
    static constexpr size_t kFrameSamples = 960;  // per channel: 20 ms at 48 kHz
    static constexpr size_t kChannels = 2;
    static constexpr int32_t kMaxLatenessMs = 100;
    // Where audio is cut out, the sound before the cut is blended into the sound after it over
    // this many frames (2.5 ms), so the cut does not click.
    static constexpr size_t kCrossfadeFrames = 120;
    // After an underrun the next frame starts this much later (5.3 ms), so a sender that was
    // late once finds room next time; PlayoutDelay takes it back if it proves unneeded.
    static constexpr uint64_t kUnderrunHoldFrames = 256;

    // status (may be null) receives receivedLevel. The decoder is made last; without one
    // every frame is silence.
    explicit PlaybackAdapter(CallStatus* status);
    ~PlaybackAdapter() override = default;

    PlaybackAdapter(const PlaybackAdapter&) = delete;
    PlaybackAdapter& operator=(const PlaybackAdapter&) = delete;

    // The host session's clock: milliseconds since its start time, truncated to 32 bits, the
    // same count acceptPacket's arrivalMs carries. Install before the device starts; never
    // change it afterwards. Until then the playback clock reads 0.
    void setClock(std::function<uint32_t()> nowMs);

    // Packet thread, for every binary message: fixes the receive baseline from the first
    // message with a header, then files or drops the message. Never allocates.
    void acceptPacket(const uint8_t* data, size_t size, uint32_t arrivalMs);

    // Audio thread: writes frameCount stereo frames (silence where nothing is due) and returns
    // how many of them came from decoder output. Never allocates or blocks.
    size_t readFrames(float* out, size_t frameCount) override;

    // Every message handed in so far, filed or not, and when the latest arrived: a live joiner
    // sends one every 20 ms, muted or not.
    uint64_t receivedCount() const { return received.load(std::memory_order_relaxed); }
    uint32_t lastArrivalMs() const { return lastArrival.load(std::memory_order_relaxed); }

    // Frames of audio cut out to bring standing backlogs down (see PlayoutDelay).
    uint64_t cutFrames() const { return cut.load(std::memory_order_relaxed); }

    bool hasDecoder() const { return decoder.has_value(); }
    const JitterBuffer& jitterBuffer() const { return jitter; }

private:
    // Decodes, conceals or silences the next 20 ms into pcm; false on an underrun.
    bool refill(std::optional<uint32_t> now);
    // Decodes or silences one popped frame into `into`; true when it is decoder output.
    bool render(const uint8_t* packet, uint16_t length, bool marker, std::vector<float>& into);
    // Cuts `frames` out of the frame just rendered into pcm (whole frames by taking the next
    // packet too); returns how many were cut.
    uint64_t cutBacklog(uint64_t frames, std::optional<uint32_t> now);
    void publishLevel(float level);

    JitterBuffer jitter;
    std::optional<AudioDecoder> decoder;
    std::vector<float> pcm;
    uint64_t pcmFrames = 0;
    uint64_t readPos = 0;
    bool hasAudio = false;
    PlayoutDelay delay;
    bool started = false;        // a frame has been produced
    bool starved = false;        // the last refill found nothing, after playing had begun
    uint64_t holdFrames = 0;     // silence still to play before pcm
    std::vector<float> nextPcm;  // the frame that follows one cut out whole
    // The receive baseline, host clock minus sender clock: written once by the packet thread
    // before it files its first audio packet, offsetKnown last (release).
    std::atomic<int64_t> clockOffset{0};
    std::atomic<bool> offsetKnown{false};
    std::function<uint32_t()> clock;
    CallStatus* status;
    std::atomic<uint64_t> received{0};
    std::atomic<uint32_t> lastArrival{0};
    std::atomic<uint64_t> cut{0};
};

}  // namespace duetline
