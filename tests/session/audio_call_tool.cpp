// One side of a call with real audio devices, in a process of its own, driven through stdin and
// stdout by the audio path test and the mouth-to-ear benchmark:
//   audio_call_tool host PORT
//   audio_call_tool join ADDRESS:PORT
//   audio_call_tool loop
// It prints "ready" at once and acts on one command per line:
//   start      host: "Host call"; join: "Join"; loop: open a plain capture-to-playback loop on
//              the default devices and print "looping <capture period> <playback period>"
//              (or "error no audio device")
//   mute on    the joiner's "Mute" switch; "mute off" releases it
//   levels     prints "levels <mic level> <received level>"
//   stats      prints the host's playout counts since the call started: "stats played P
//              concealed C late L cut X underruns U target T delay D even E of N" (frames of
//              20 ms; target and delay in ms; E of the N spacings between messages within
//              20 +- 3 ms)
//   end        "End call", then prints "ended"
//   quit       (or the end of stdin) ends the process with exit code 0
// In a call it prints "state <text>" on every state change and "error <text>" when the error
// text changes to a non-empty one. Settings are the defaults without any ICE server.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_device.h"
#include "call/call_controller.h"
#include "call/call_state.h"
#include "support/tool_io.h"

namespace {

constexpr int kPollMs = 10;

using duetline::test::applyCallArguments;
using duetline::test::CallArguments;
using duetline::test::CommandReader;
using duetline::test::runCallCommands;
using duetline::test::say;
using duetline::test::StatusPrinter;

// The reference the benchmark compares the call with: captured blocks go straight to the
// playback device through a single-writer, single-reader ring. Like the call's capture ring it
// holds at most 4096 samples (the reader skips to the newest ones), and every 50 periods the
// reader drops what never ran out over that time, less one period of cushion, so the loop holds
// no more delay than the two devices' own scheduling needs.
class PlainLoop {
public:
    static std::unique_ptr<PlainLoop> open() {
        std::unique_ptr<PlainLoop> loop(new PlainLoop());
        loop->playback_ = duetline::AudioDevice::open(duetline::AudioDevice::Direction::Playback,
                                                      128, &PlainLoop::play, loop.get());
        loop->capture_ = duetline::AudioDevice::open(duetline::AudioDevice::Direction::Capture, 128,
                                                     &PlainLoop::capture, loop.get());
        if (!loop->playback_ || !loop->capture_) {
            return nullptr;
        }
        return loop;
    }

    PlainLoop(const PlainLoop&) = delete;
    PlainLoop& operator=(const PlainLoop&) = delete;
    ~PlainLoop() {
        // Both devices stop before the ring goes away.
        capture_.reset();
        playback_.reset();
    }

    int32_t capturePeriod() const { return capture_->periodFrames(); }
    int32_t playbackPeriod() const { return playback_->periodFrames(); }

private:
    static constexpr uint64_t kCapacity = 1u << 15;  // samples
    static constexpr uint64_t kMask = kCapacity - 1;
    static constexpr uint64_t kMostWaiting = 4096;  // samples
    static constexpr int kTrimEvery = 50;           // callbacks

    PlainLoop() : slots_(kCapacity, 0.0f) {}

    // Audio threads: copies only, no lock, no allocation.
    static void capture(void* user, uint8_t* stream, int bytes) {
        auto* loop = static_cast<PlainLoop*>(user);
        const size_t count = static_cast<size_t>(bytes) / sizeof(float);
        const uint64_t w = loop->written_.load(std::memory_order_relaxed);
        const auto* samples = reinterpret_cast<const float*>(stream);
        for (size_t i = 0; i < count; ++i) {
            loop->slots_[(w + i) & kMask] = samples[i];
        }
        loop->written_.store(w + count, std::memory_order_release);
    }

    static void play(void* user, uint8_t* stream, int bytes) {
        auto* loop = static_cast<PlainLoop*>(user);
        const size_t count = static_cast<size_t>(bytes) / sizeof(float);
        auto* out = reinterpret_cast<float*>(stream);
        const uint64_t w = loop->written_.load(std::memory_order_acquire);
        uint64_t r = loop->read_;
        if (w - r > kMostWaiting) {
            r = w - kMostWaiting;
        }
        loop->lowestFill_ = std::min(loop->lowestFill_, w - r);
        if (++loop->callbacks_ == kTrimEvery) {
            if (loop->lowestFill_ > 2 * count && loop->lowestFill_ != UINT64_MAX) {
                r += (loop->lowestFill_ - count) & ~uint64_t{1};  // keeps the channels paired
            }
            loop->callbacks_ = 0;
            loop->lowestFill_ = UINT64_MAX;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(w - r, count));
        for (size_t i = 0; i < n; ++i) {
            out[i] = loop->slots_[(r + i) & kMask];
        }
        std::memset(out + n, 0, (count - n) * sizeof(float));
        loop->read_ = r + n;
    }

    std::vector<float> slots_;
    std::atomic<uint64_t> written_{0};
    // Playback thread only.
    uint64_t read_ = 0;
    uint64_t lowestFill_ = UINT64_MAX;
    int callbacks_ = 0;
    std::unique_ptr<duetline::AudioDevice> playback_;
    std::unique_ptr<duetline::AudioDevice> capture_;
};

int usage() {
    std::fputs("usage: audio_call_tool host PORT | join ADDRESS:PORT | loop\n", stderr);
    return 2;
}

int runLoop() {
    CommandReader reader;
    std::unique_ptr<PlainLoop> loop;
    say("ready");
    for (;;) {
        std::string command;
        const CommandReader::Result result = reader.next(kPollMs, command);
        if (result == CommandReader::Result::Closed || command == "quit") {
            break;
        }
        if (result == CommandReader::Result::Line && command == "start" && !loop) {
            loop = PlainLoop::open();
            if (loop) {
                say("looping " + std::to_string(loop->capturePeriod()) + " " +
                    std::to_string(loop->playbackPeriod()));
            } else {
                say("error no audio device");
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "loop") {
        return runLoop();
    }
    duetline::CallController controller;
    const std::optional<CallArguments> call = applyCallArguments(argc, argv, controller);
    if (!call) {
        return usage();
    }
    runCallCommands(
        controller, *call, kPollMs, [&](const std::string& command, StatusPrinter& printer) {
            if (command == "mute on" || command == "mute off") {
                controller.setMuted(command == "mute on");
            } else if (command == "levels") {
                char line[96];
                std::snprintf(line, sizeof line, "levels %.6f %.6f",
                              static_cast<double>(controller.status.micLevel.load()),
                              static_cast<double>(controller.status.receivedLevel.load()));
                say(line);
            } else if (command == "stats") {
                const duetline::PlayoutStats& p = controller.status.playout;
                char line[256];
                std::snprintf(line, sizeof line,
                              "stats played %llu concealed %llu late %llu cut %llu underruns %llu "
                              "target %.1f delay %.1f even %llu of %llu",
                              static_cast<unsigned long long>(p.framesPlayed.load()),
                              static_cast<unsigned long long>(p.framesConcealed.load()),
                              static_cast<unsigned long long>(p.framesLate.load()),
                              static_cast<unsigned long long>(p.framesCut.load()),
                              static_cast<unsigned long long>(p.underruns.load()),
                              static_cast<double>(p.targetDelayMs.load()),
                              static_cast<double>(p.delayMs.load()),
                              static_cast<unsigned long long>(p.evenSpacings.load()),
                              static_cast<unsigned long long>(p.spacings.load()));
                say(line);
            } else if (command == "end") {
                controller.endCall();
                printer.printChanges();
                say("ended");
            }
        });
    return 0;
}
