// Level arithmetic of the recorder: RMS, loud/quiet window levels, dBFS and the microphone gain.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tern {

// Linear RMS levels of a block: the loudest tenth of its 100 ms windows and its quiet floor.
struct Levels {
    float loud = 0.0f;
    float quiet = 0.0f;
};

// Single-precision sum of squares in sample order; 0 for an empty block.
float rms(std::span<const float> samples);
Levels levels(std::span<const float> samples);
// The same figures as `levels` over all samples added, without keeping the samples: only the
// finished windows' levels and the running window's sum. Adding in any split gives the same
// figures bit for bit, since each window's sum runs in sample order.
class LevelAccumulator {
  public:
    void add(std::span<const float> samples);
    // The same, but the loud figure is taken only over the windows that hold none of the
    // samples marked in `skip` (as long as `samples`): a speaker's own level, however little of
    // the time they talk; 0 when every window holds some. The quiet one (the floor) is taken
    // over all windows.
    void add(std::span<const float> samples, std::span<const char> skip);
    void addZeros(size_t count);
    Levels result() const;
    size_t count() const { return count_; }

  private:
    void endWindow();

    std::vector<float> windowLevels_;  // of every window
    std::vector<float> ownLevels_;     // of the windows without a skipped sample
    float windowSum_ = 0.0f;
    float ownSum_ = 0.0f;   // the running window's, without the skipped samples
    bool skipped_ = false;  // whether the running window holds a skipped sample
    size_t inWindow_ = 0;
    size_t count_ = 0;
};

// The figures the gain of a microphone segment without the call's echo follows: the local
// speaker's own level (the windows the canceller gave to the echo alone left out) and the
// microphone's as heard, echo and all.
struct SpeakerLevels {
    Levels speaker;
    Levels heard;
};

// Decibels relative to full scale, never below -120 (also for 0, negatives and NaN).
double dbfs(float x);
// The gain that lifts quiet speech toward the target; 1.0 leaves samples unchanged.
float micGain(const Levels& lv);
// The gain of a segment whose echo was taken out: the one that lifts the local speaker's own
// level, but never more than the microphone as heard would get. Cancelling the echo then never
// lifts a segment (and the echo's residue in it) above what it gets without cancelling, so
// neighbouring files keep their levels whether a cut held call audio or not.
float cancelledGain(const SpeakerLevels& lv);
// Multiplies by the gain and clamps to +-0.99, in place.
void applyGain(std::span<float> samples, float gain);

}  // namespace tern
