#pragma once
// Finds every place where a stream of interleaved stereo samples stops being one steady pure
// tone (the same in both channels). A sampled sine obeys x[n] = 2 cos(w) x[n-1] - x[n-2] to
// within float rounding, so a skipped, repeated or zeroed stretch shows as a large residual
// even where the waveform's step looks harmless. Counts events, not samples; allocates nothing
// once made, so an audio callback may feed it.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace duetline::test {

struct ToneBreaks {
    static constexpr size_t kKeptPositions = 8;

    uint64_t leadingSilence = 0;            // frames before the tone began
    uint64_t frames = 0;                    // frames checked from the first sound of the tone on
    uint64_t breaks = 0;                    // stretches where the waveform is not the tone
    uint64_t zeroRuns = 0;                  // runs of two or more exact zeros in the left channel
    uint64_t repeats = 0;                   // a left sample equal to the one before it (not zero)
    uint64_t unpaired = 0;                  // runs of frames whose left and right differ
    uint64_t breakAt[kKeptPositions] = {};  // frame numbers (from the tone's start) of the first
};

class ToneCheck {
public:
    // `amplitude` is the tone's peak; a residual above 0.2 % of it is a break, some ten
    // thousand times the rounding error of a float sine.
    ToneCheck(double hz, double sampleRate, double amplitude)
        : twoCos_(2.0 * std::cos(2.0 * M_PI * hz / sampleRate)), threshold_(0.002 * amplitude) {}

    void feed(const float* interleaved, size_t frames) {
        for (size_t i = 0; i < frames; ++i) {
            const float left = interleaved[2 * i];
            const float right = interleaved[2 * i + 1];
            if (!started_) {
                if (left == 0.0f) {
                    ++result_.leadingSilence;
                    continue;
                }
                started_ = true;
            }
            step(left, right);
        }
    }

    const ToneBreaks& result() const { return result_; }

private:
    void step(float left, float right) {
        const uint64_t frame = result_.frames++;
        const bool paired = left == right;
        if (!paired && pairedBefore_) {
            ++result_.unpaired;
        }
        pairedBefore_ = paired;

        if (left == 0.0f) {
            if (zeros_++ == 1) {
                ++result_.zeroRuns;
            }
        } else {
            zeros_ = 0;
        }
        if (history_ >= 1 && left == x1_ && left != 0.0f) {
            ++result_.repeats;
        }
        if (history_ >= 2) {
            const double predicted = twoCos_ * static_cast<double>(x1_) - static_cast<double>(x2_);
            if (std::fabs(static_cast<double>(left) - predicted) > threshold_) {
                // A jump spoils the next two predictions; they belong to the same break.
                if (clean_ >= 2) {
                    if (result_.breaks < ToneBreaks::kKeptPositions) {
                        result_.breakAt[result_.breaks] = frame;
                    }
                    ++result_.breaks;
                }
                clean_ = 0;
            } else {
                ++clean_;
            }
        }
        x2_ = x1_;
        x1_ = left;
        if (history_ < 2) {
            ++history_;
        }
    }

    double twoCos_;
    double threshold_;
    bool started_ = false;
    bool pairedBefore_ = true;
    int history_ = 0;
    uint64_t clean_ = 2;
    uint64_t zeros_ = 0;
    float x1_ = 0.0f;
    float x2_ = 0.0f;
    ToneBreaks result_;
};

}  // namespace duetline::test
