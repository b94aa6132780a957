// Level arithmetic of the recorder: RMS, loud/quiet window levels, dBFS and the microphone gain.
#pragma once

#include <span>

namespace tern {

// Linear RMS levels of a block: the loudest tenth of its 100 ms windows and its quiet floor.
struct Levels {
    float loud = 0.0f;
    float quiet = 0.0f;
};

// Single-precision sum of squares in sample order; 0 for an empty block.
float rms(std::span<const float> samples);
Levels levels(std::span<const float> samples);
// Decibels relative to full scale, never below -120 (also for 0, negatives and NaN).
double dbfs(float x);
// The gain that lifts quiet speech toward the target; 1.0 leaves samples unchanged.
float micGain(const Levels& lv);
// Multiplies by the gain and clamps to +-0.99, in place.
void applyGain(std::span<float> samples, float gain);

}  // namespace tern
