// The microphone's stationary floor per bin (room noise, a fan, mains hum): what it holds
// whatever anyone says or plays. Measured only where no echo of the call can be heard, as the
// lowest of its smoothed power over the last few seconds of such blocks, so a local speaker's
// words, which pause, stay out of it and no echo ever gets in.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "echo/echo_tuning.h"

namespace tern {

// Not thread-safe: one caller at a time.
class StationaryFloor {
  public:
    explicit StationaryFloor(size_t bins, const EchoTuning::Floor& tuning = {});

    // One block's power per bin, heard where no echo can be.
    void add(std::span<const float> power);

    // The floor per bin; all zero until enough blocks were heard.
    std::span<const float> floor() const { return floor_; }
    // The floor's power over all bins.
    double total() const { return total_; }

  private:
    static constexpr size_t WINDOWS = 4;

    EchoTuning::Floor t_;
    std::vector<float> smoothed_;
    std::vector<float> current_;  // the lowest of smoothed_ in the window being filled
    std::array<std::vector<float>, WINDOWS> windows_;  // the lowest of each window before
    std::vector<float> floor_;
    double total_ = 0.0;
    size_t heard_ = 0;  // blocks added
};

}  // namespace tern
