#include "audio/send_loop.h"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "audio/level_meter.h"
#include "audio/send_pacer.h"
#include "peer/audio_packet.h"

namespace duetline {

namespace {

constexpr auto kFramePeriod = std::chrono::milliseconds(20);
constexpr int32_t kFrameSamplesPerChannel = 960;
constexpr size_t kFrameSamples = 1920;
constexpr int32_t kEncodedCapacity = 1500;

}  // namespace

void runSendLoop(SendLoopContext& context) {
    // The deadlines never drift from the microphone's clock: each comes 20 ms after the last,
    // give or take the pacer's correction, and a late thread catches up with back-to-back ticks.
    auto deadline = SendLoopContext::Clock::now();
    SendPacer pacer;
    std::chrono::microseconds correction{0};
    std::vector<uint8_t> message;
    message.reserve(kAudioHeaderSize + kEncodedCapacity);
    while (context.running.load()) {
        deadline += kFramePeriod + correction;
        correction = std::chrono::microseconds{0};
        std::this_thread::sleep_until(deadline);
        if (!context.running.load()) {
            break;
        }
        // From here to the send nothing allocates: pcm and the encoder output are on the
        // stack and `message` keeps its capacity.
        if (context.status.muted.load()) {
            writeSilenceMessage(message);
            context.status.micLevel.exchange(0.0f);
        } else {
            std::array<float, kFrameSamples> pcm;
            const size_t taken = context.ring.read(pcm.data(), pcm.size());
            std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(taken), pcm.end(), 0.0f);
            const uint64_t unread = context.ring.writeIndex() - context.ring.readIndex();
            correction =
                pacer.afterRead(taken, pcm.size(), std::min(unread, context.ring.capacity()));
            context.status.micLevel.exchange(rms(pcm.data(), pcm.size()));

            std::array<uint8_t, kEncodedCapacity> encoded;
            const int32_t bytes = context.encoder != nullptr
                                      ? context.encoder->encode(pcm.data(), kFrameSamplesPerChannel,
                                                                encoded.data(), kEncodedCapacity)
                                      : -1;
            if (bytes > 0) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    SendLoopContext::Clock::now() - context.startTime);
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
