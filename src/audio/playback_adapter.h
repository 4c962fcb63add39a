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
#include "audio/audio_format.h"
#include "audio/jitter_buffer.h"
#include "audio/period_repeat.h"
#include "audio/playback_stream.h"
#include "audio/playout_delay.h"
#include "audio/playout_stats.h"

namespace duetline {

class PlaybackAdapter : public PlaybackStream::FrameSource {
public:
    static constexpr size_t kSlotCount = 32;
    static constexpr int32_t kMaxLatenessMs = 100;
    // Where audio is cut out, the sound before the cut is blended into the sound after it over
    // this many frames (2.5 ms), so the cut does not click.
    static constexpr size_t kCrossfadeFrames = 120;
    // When the playout delay must grow, a frame is lengthened by one period of its sound
    // (period_repeat.h), asked for in steps of 1 ms: the pitch stays, and a 10 ms shortfall is
    // made up within a few frames.
    static constexpr size_t kMaxStretchFrames = 48;
    // When nothing is due after audio has played, the last period of what played is repeated
    // (as many whole periods as fit in 10 ms, so a late frame, when it comes, joins in phase),
    // at full level for 20 ms and fading out by 60 ms; silence follows. The decoder's own
    // concealment fades a steady sound to a tenth within 10 ms, which the listener hears as a
    // dip. Sound with no period (noise) is left to the decoder, in 10 ms steps.
    static constexpr size_t kConcealFrames = 480;
    static constexpr uint64_t kFullConcealFrames = 960;
    static constexpr uint64_t kMaxConcealedFrames = 2880;
    // What has played, kept for the period to repeat.
    static constexpr size_t kHistoryFrames = kLongestPeriodFrames + kPeriodSearchFrames;
    // After silence the next frame starts this much later (5.3 ms), so a sender that was late
    // once finds room next time; the playout delay takes it back if it proves unneeded.
    static constexpr uint64_t kUnderrunHoldFrames = 256;
    // Message spacings within this of 20 ms count as even (PlayoutStats::evenSpacings).
    static constexpr uint32_t kEvenSpacingToleranceMs = 3;

    // stats and receivedLevel (either may be null) receive the playout's counts and the level
    // of each frame played. The decoder is made last; without one every frame is silence.
    PlaybackAdapter(PlayoutStats* stats, std::atomic<float>* receivedLevel);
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

    // The reserve the playout currently aims for, in frames.
    uint64_t targetFrames() const { return target_.load(std::memory_order_relaxed); }

private:
    // The tests' view of the counts below (tests/audio/playback_adapter_probe.h).
    friend struct PlaybackAdapterProbe;

    // Every message handed in so far, filed or not: a live joiner sends one every 20 ms, muted
    // or not.
    uint64_t receivedCount() const { return received_.load(std::memory_order_relaxed); }
    // Frames (per channel) of audio cut out to bring standing backlogs down, added by stretching
    // to build the delay up, and concealed while nothing was due (see PlayoutDelay).
    uint64_t cutFrames() const { return cut_.load(std::memory_order_relaxed); }
    uint64_t stretchedFrames() const { return stretched_.load(std::memory_order_relaxed); }
    uint64_t concealedFrames() const { return concealed_.load(std::memory_order_relaxed); }
    bool hasDecoder() const { return decoder_.has_value(); }
    const JitterBuffer& jitterBuffer() const { return jitter_; }

    // Decodes, conceals or silences the next 20 ms into pcm; false on an underrun.
    bool refill(std::optional<uint32_t> now);
    // Decodes or silences one popped frame into `into`; true when it is decoder output.
    bool render(const uint8_t* packet, uint16_t length, bool marker, std::vector<float>& into);
    // Cuts `frames` out of the frame just rendered into pcm (whole frames by taking the next
    // packet too); returns how many were cut.
    uint64_t cutBacklog(uint64_t frames, std::optional<uint32_t> now);
    // Lengthens the frame just rendered into pcm by one period of its sound, at least `extra`
    // frames, keeping its start and end so it joins its neighbours as before; returns the
    // frames added, 0 when the frame has nothing to repeat (pcm unchanged).
    uint64_t stretch(uint64_t extra);
    // Nothing was due: conceals the next few ms into pcm when that can continue what played;
    // false when silence must follow.
    bool conceal();
    // Keeps what pcm played in history, unless it was itself repeated from there.
    void remember();
    // Frame `at` (counted from the start of the concealment run) of the repeated period, one
    // channel, faded as kFullConcealFrames and kMaxConcealedFrames say.
    float repeated(uint64_t at, size_t channel) const;
    // Packet thread: counts the spacing since the previous message into the stats.
    void countSpacing(uint32_t arrivalMs);
    void publishLevel(float frameLevel);
    void publishStats(uint64_t waitingFrames);

    JitterBuffer jitter_;
    std::optional<AudioDecoder> decoder_;
    std::vector<float> pcm_;
    uint64_t pcmFrames_ = 0;
    uint64_t readPos_ = 0;
    bool hasAudio_ = false;
    PlayoutDelay delay_;
    bool started_ = false;         // a frame has been produced
    bool starved_ = false;         // silence followed audio: hold the next frame back
    bool dry_ = false;             // nothing has been due since the last refill that failed
    bool decodedLast_ = false;     // the last frame came from the decoder: it can be continued
    uint64_t concealedRun_ = 0;    // frames concealed since the last frame that was due
    size_t repeatLag_ = 0;         // the period this run repeats; 0 while the decoder conceals
    bool pcmRepeated_ = false;     // pcm holds a repeated period, already in history
    std::vector<float> history_;   // the last kHistoryFrames played
    uint64_t holdFrames_ = 0;      // silence still to play before pcm
    std::vector<float> nextPcm_;   // the frame that follows one cut out whole; stretch's input
    uint64_t framesPlayed_ = 0;    // frames that were due, 20 ms each
    uint64_t concealedTotal_ = 0;  // frames (per channel) of concealment of every kind
    // The receive baseline, host clock minus sender clock: written once by the packet thread
    // before it files its first audio packet, offsetKnown last (release).
    std::atomic<int64_t> clockOffset_{0};
    std::atomic<bool> offsetKnown_{false};
    std::function<uint32_t()> clock_;
    PlayoutStats* const stats_;
    std::atomic<float>* const level_;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> cut_{0};
    std::atomic<uint64_t> stretched_{0};
    std::atomic<uint64_t> concealed_{0};
    std::atomic<uint64_t> target_{PlayoutDelay::kInitialReserveFrames};
    std::atomic<uint64_t> lateArrivals_{0};  // packet thread: dropped as too late on arrival
    std::atomic<uint32_t> lastArrivalMs_{0};
    std::atomic<bool> anyArrival_{false};
};

}  // namespace duetline
