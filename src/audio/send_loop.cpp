#include "audio/send_loop.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "audio/audio_format.h"
#include "audio/audio_packet.h"
#include "audio/level_meter.h"
#include "audio/send_pacer.h"
#include "audio/thread_priority.h"

namespace duetline {

namespace {

using Clock = SendLoopContext::Clock;

constexpr auto kFramePeriod = std::chrono::milliseconds(kFrameMs);
constexpr int32_t kEncodedCapacity = 1500;
// While waiting for the rest of a frame the loop sleeps about as long as the missing samples
// take to arrive, within these bounds: the device delivers whole blocks, often in bursts, and
// the frame goes out as soon after the block as the sleep allows.
constexpr auto kShortestWait = std::chrono::microseconds(500);
constexpr auto kLongestWait = std::chrono::microseconds(1000);

// When the microphone last delivered anything, as far as the loop has seen.
struct DeliveryWatch {
    uint64_t writeIndex = 0;
    Clock::time_point at;

    // True while the microphone counts as delivering.
    bool alive(const SampleRing& ring, Clock::time_point now) {
        const uint64_t w = ring.writeIndex();
        if (w != writeIndex) {
            writeIndex = w;
            at = now;
        }
        return now - at < kMicrophoneStall;
    }
};

struct FrameRead {
    size_t taken = 0;
    bool waited = false;   // the frame was not whole when the loop first looked
    bool stalled = false;  // given up on: the microphone has stopped delivering
};

// Fills pcm with a whole frame, waiting for the microphone to finish it unless the loop is
// stopped or the microphone has stopped delivering.
FrameRead readFrame(SendLoopContext& context, DeliveryWatch& watch,
                    std::array<float, kFrameSamplesInterleaved>& pcm) {
    FrameRead result;
    result.taken = context.ring.read(pcm.data(), pcm.size());
    while (result.taken < pcm.size() && context.running.load()) {
        if (!watch.alive(context.ring, Clock::now())) {
            result.stalled = true;
            break;
        }
        result.waited = true;
        const auto missing = static_cast<double>(pcm.size() - result.taken);
        const auto wait = std::clamp(std::chrono::microseconds(static_cast<int64_t>(
                                         missing / kInterleavedSamplesPerMicrosecond)),
                                     kShortestWait, kLongestWait);
        std::this_thread::sleep_for(wait);
        result.taken += context.ring.read(pcm.data() + result.taken, pcm.size() - result.taken);
    }
    return result;
}

}  // namespace

void runSendLoop(SendLoopContext& context) {
    // Held off behind other programs for a few hundred ms, the loop would fall that far behind
    // the microphone; it needs little CPU, but at once. As a real-time thread it keeps frames
    // 20 ms apart under full load too (96.5 % of departures within 20 +- 3 ms at a nice of -10,
    // 98.7 % real-time, with `stress-ng --cpu` on every core).
    raiseThreadPriority(ThreadPriority::Audio);
    // A frame of the microphone's goes out as soon as it is whole, when the pacer expects it;
    // a tick without one (muted, or no microphone delivering) comes 20 ms after the last.
    auto look = Clock::now();
    DeliveryWatch watch{context.ring.writeIndex(), look};
    const SendPacer pacer;
    std::vector<uint8_t> message;
    message.reserve(kAudioHeaderSize + kEncodedCapacity);
    while (context.running.load()) {
        std::this_thread::sleep_until(look);
        if (!context.running.load()) {
            break;
        }
        // From here to the send nothing allocates: pcm and the encoder output are on the
        // stack and `message` keeps its capacity.
        if (context.muted.load()) {
            // What the microphone hears while muted is never sent, not even after unmuting.
            context.ring.discard();
            writeSilenceMessage(message);
            context.micLevel.exchange(0.0f);
            look += kFramePeriod;
        } else {
            std::array<float, kFrameSamplesInterleaved> pcm;
            const FrameRead read = readFrame(context, watch, pcm);
            std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(read.taken), pcm.end(), 0.0f);
            const auto readAt = Clock::now();
            look = read.stalled ? std::max(look + kFramePeriod, readAt)
                                : pacer.afterFrame(readAt, read.waited, context.ring.unread());
            context.micLevel.exchange(rms(pcm.data(), pcm.size()));
            if (context.frameTap) {
                context.frameTap(pcm.data(), pcm.size());
            }

            std::array<uint8_t, kEncodedCapacity> encoded;
            const int32_t bytes =
                context.encoder != nullptr
                    ? context.encoder->encode(pcm.data(),
                                              static_cast<int32_t>(kFrameSamplesPerChannel),
                                              encoded.data(), kEncodedCapacity)
                    : -1;
            if (bytes > 0) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    Clock::now() - context.startTime);
                writeAudioMessage(message, context.nextSequence,
                                  static_cast<uint32_t>(elapsed.count()), encoded.data(),
                                  static_cast<size_t>(bytes));
            } else {
                writeSilenceMessage(message);
            }
        }
        ++context.nextSequence;  // every tick takes a number, whatever it produced
        if (context.send) {
            context.send(message.data(), message.size());
        }
    }
}

}  // namespace duetline
