#include "audio/playout_delay.h"

#include <algorithm>

namespace duetline {

void PlayoutDelay::played(uint64_t blockFrames, uint64_t waitingFrames) {
    framesSeen_ += blockFrames;
    leastWaiting_ = std::min(leastWaiting_, waitingFrames);
}

void PlayoutDelay::starved(uint64_t frames) {
    starvedRun_ += frames;
    starvedInWindow_ = true;
    leastWaiting_ = 0;
    // Whatever was planned was planned for a level that is gone.
    cutPending_ = 0;
    growthPending_ = 0;
}

void PlayoutDelay::fed() {
    if (starvedRun_ == 0) {
        return;
    }
    // The concealment already delayed everything after it by the run; keep that much (and a
    // step more) so the next packet as late as this one finds its place.
    if (starvedRun_ <= kOutageFrames) {
        target_ = std::clamp(std::max(target_, starvedRun_) + kRiseFrames, kMinReserveFrames,
                             kMaxReserveFrames);
        noteTarget();
    }
    starvedRun_ = 0;
    steadyWindows_ = 0;
    restart();
}

uint64_t PlayoutDelay::cutDue() {
    if (framesSeen_ >= kWindowFrames) {
        closeWindow();
    }
    const uint64_t due = cutPending_;
    cutPending_ = 0;
    return due;
}

uint64_t PlayoutDelay::growthDue(uint64_t most) {
    const uint64_t due = std::min(growthPending_, most);
    growthPending_ -= due;
    return due;
}

void PlayoutDelay::closeWindow() {
    const uint64_t least = leastWaiting_;
    const bool starved = starvedInWindow_;
    restart();
    if (starved) {
        return;  // fed() has learned from it
    }
    if (least < kMinReserveFrames) {
        // Came within one period of running dry: a packet or a callback was late.
        target_ = std::min(target_ + kRiseFrames, kMaxReserveFrames);
        steadyWindows_ = 0;
    } else if (raisedByNetwork_ || ++steadyWindows_ >= kSteadyWindowsBeforeFalling) {
        const uint64_t divisor = raisedByNetwork_ ? kHighFallDivisor : kFallDivisor;
        const uint64_t fall = std::max(kFallFrames, (target_ - kMinReserveFrames) / divisor);
        target_ = std::max(target_ - std::min(target_, fall), kMinReserveFrames);
    }
    noteTarget();
    // This window's reserve already shows what earlier plans did and did not get done (a cut or
    // a stretch waits for a frame that can take it): its own plan replaces theirs.
    cutPending_ = 0;
    growthPending_ = 0;
    if (least + kLeastGrowthFrames <= target_) {
        growthPending_ = target_ - least;
    } else if (least >= target_ + kLeastCutFrames) {
        cutPending_ = least - target_;
    }
}

void PlayoutDelay::noteTarget() {
    if (target_ > kHighReserveFrames) {
        raisedByNetwork_ = true;
    } else if (target_ <= kSettledReserveFrames) {
        raisedByNetwork_ = false;
    }
}

void PlayoutDelay::restart() {
    framesSeen_ = 0;
    leastWaiting_ = std::numeric_limits<uint64_t>::max();
    starvedInWindow_ = false;
}

}  // namespace duetline
