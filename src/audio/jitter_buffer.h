#pragma once
// The receive queue between the packet thread (one writer) and the audio thread (one reader):
// packets wait in slots by sequence number and come out in order, with gaps owed as
// concealment frames.
//
// Hand-over: both threads change the same picture (slot contents, `occupied`, `nextSeq`,
// `depth`), so every operation runs under one spin flag and sees and leaves it consistent;
// taking the flag (acquire) shows a slot's contents together with its `occupied`, and
// releasing it publishes both. The flag is held for one operation only: at most a 1494-byte
// copy and a few scans of the slots. The writer spins (yielding now and then) for it. The audio
// thread spins at most `kReaderSpinLimit`, far longer than one push takes; only a packet
// thread descheduled in the middle of a push can make it give up, and then it reports nothing
// to play, which its caller treats as an underrun. Nothing here allocates after construction
// and nothing takes a blocking lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace duetline {

struct JitterSlot {
    uint8_t data[1500];
    uint16_t length;     // bytes of data in use; 0 for a marker
    uint16_t seq;        // the packet's sequence number
    uint32_t timestamp;  // sender milliseconds; 0 for a marker
    bool marker;         // a silence marker instead of a payload
    bool occupied;       // not yet played, expired or evicted
};

class JitterBuffer {
public:
    static constexpr size_t kSlotCapacity = sizeof(JitterSlot::data);
    static constexpr uint64_t kMaxWaiting = 6;
    static constexpr int32_t kMaxAgeMs = 100;
    static constexpr int32_t kMaxConcealedGap = 8;
    static constexpr std::chrono::microseconds kReaderSpinLimit{50};

    // All slots are allocated and zeroed here (at least one).
    explicit JitterBuffer(size_t slotCount);

    JitterBuffer(const JitterBuffer&) = delete;
    JitterBuffer& operator=(const JitterBuffer&) = delete;

    // Packet thread: the receive path's filing steps as one operation each, so `nextSeq`
    // cannot move between the check and the push. An audio packet starts the buffer at its
    // number and is dropped (false) if it is behind `nextSeq`; a silence marker starts the
    // buffer at 0 and is filed at `nextSeq`, the frame to be played next.
    bool fileAudio(uint16_t seq, uint32_t timestamp, const uint8_t* payload, size_t length);
    void fileSilence();

    // Audio thread. Produces the next frame: a payload copied to `out` (kSlotCapacity bytes),
    // a marker, or a concealment (length 0, no marker). False when there is nothing to play.
    // `now` is the sender's clock; audio more than kMaxAgeMs old at its turn is skipped. With
    // no `now` nothing counts as old: the caller had no clock baseline when it looked, so every
    // packet it can see arrived after that, and its lateness was checked on arrival.
    // `seq`, when given, receives the number of the frame produced.
    bool pop(uint8_t* out, uint16_t& length, bool& marker, std::optional<uint32_t> now,
             uint16_t* seq = nullptr);

    // Audio thread: the frames that wait to be played (owed concealment and the packets filed
    // for later turns); empty when the packet thread holds the buffer longer than the reader
    // may spin.
    std::optional<uint32_t> waiting() const;

    // Packets that were filed but never played: evicted to keep kMaxWaiting, or too old at
    // their turn. Any thread.
    uint64_t droppedCount() const { return dropped_.load(std::memory_order_relaxed); }

private:
    // The tests' view of the state below (tests/audio/jitter_buffer_probe.h).
    friend struct JitterBufferProbe;

    // Packet thread. Files a payload (or a marker: no payload) in slot seq mod N, overwriting
    // whatever it held, then evicts while more than kMaxWaiting wait. A payload longer than a
    // slot is not filed.
    void push(uint16_t seq, uint32_t timestamp, bool marker, const uint8_t* payload, size_t length);

    // Each takes the flag as the writer does.
    bool started() const;
    uint16_t nextSeq() const;
    int32_t pendingConceal() const;
    uint64_t depth() const { return depth_.load(); }

    void lockWriter() const;
    bool lockReader() const;
    void unlock() const;

    void pushLocked(uint16_t seq, uint32_t timestamp, bool marker, const uint8_t* payload,
                    size_t length);
    void freeSlot(JitterSlot& slot);
    bool popLocked(uint8_t* out, uint16_t& length, bool& marker, std::optional<uint32_t> now,
                   uint16_t& produced);
    uint32_t waitingLocked() const;

    std::vector<JitterSlot> slots_;
    bool started_ = false;
    uint16_t nextSeq_ = 0;
    int32_t pendingConceal_ = 0;
    std::atomic<uint64_t> depth_{0};
    std::atomic<uint64_t> dropped_{0};
    mutable std::atomic_flag busy_;
};

}  // namespace duetline
