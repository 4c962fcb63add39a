#pragma once
// Paces the send loop by the microphone's clock instead of the system's. The loop ticks every
// 20 ms of system time but the device delivers 20 ms of its own time; the two never agree
// exactly, so unread audio would pile up in the capture ring (a device running fast: delay
// grows) or run short (running slow: the loop would have to wait for the device every tick).
// After each read the pacer looks at what was left in the ring and moves the next deadline a
// little so that a small, steady reserve stays: enough to cover the device's block size and
// jitter, which it learns, and no more.
// Send loop thread only; nothing allocates.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace duetline {

class SendPacer {
public:
    // Deadline moved by 0.5 us per sample of reserve off target; at most 1 ms a tick.
    static constexpr double kMicrosecondsPerSample = 0.5;
    static constexpr std::chrono::microseconds kMaxCorrection{1000};
    // The reserve aimed at, in interleaved samples (96 per millisecond), and its bounds.
    static constexpr uint64_t kInitialTarget = 512;
    static constexpr uint64_t kMinTarget = 256;
    static constexpr uint64_t kMaxTarget = 2048;
    // The least reserve wanted at the worst moment of a window; below it the target grows.
    static constexpr uint64_t kMargin = 128;
    static constexpr uint32_t kWindowReads = 50;

    // After a tick that read the ring: samples taken of those wanted, samples left unread, and
    // whether the frame was still incomplete at the deadline (the loop waited for the device
    // or sent a short frame). Returns how much later (positive) or sooner the next deadline
    // should come than 20 ms. A tick that took nothing (no microphone) leaves the loop on plain
    // 20 ms deadlines.
    std::chrono::microseconds afterRead(size_t taken, size_t wanted, uint64_t left, bool late);

    uint64_t target() const { return target_; }

private:
    uint64_t target_ = kInitialTarget;
    uint32_t reads_ = 0;
    uint64_t leastLeft_ = UINT64_MAX;
    bool starved_ = false;
};

}  // namespace duetline
