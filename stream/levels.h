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
    // The same, but the samples marked in `skip` (as long as `samples`) count as silence in
    // the loud figure (a listener's pause), and as they are in the quiet one (the floor).
    void add(std::span<const float> samples, std::span<const char> skip);
    void addZeros(size_t count);
    Levels result() const;
    size_t count() const { return count_; }

  private:
    void endWindow();

    std::vector<float> windowLevels_;  // without the skipped samples
    std::vector<float> heardLevels_;   // with them
    float windowSum_ = 0.0f;
    float heardSum_ = 0.0f;
    size_t inWindow_ = 0;
    size_t count_ = 0;
};

// Decibels relative to full scale, never below -120 (also for 0, negatives and NaN).
double dbfs(float x);
// The gain that lifts quiet speech toward the target; 1.0 leaves samples unchanged.
float micGain(const Levels& lv);
// Multiplies by the gain and clamps to +-0.99, in place.
void applyGain(std::span<float> samples, float gain);

}  // namespace tern
