// Minimum statistics over blocks without echo: the power a bin never falls below for seconds
// is not speech, which pauses between words.
#include "echo/stationary_floor.h"

#include <algorithm>
#include <cmath>

namespace tern {

StationaryFloor::StationaryFloor(size_t bins, const EchoTuning::Floor& tuning)
    : t_(tuning), smoothed_(bins, 0.0f), current_(bins, 0.0f), floor_(bins, 0.0f) {}

void StationaryFloor::add(std::span<const float> power) {
    if (!std::all_of(power.begin(), power.end(), [](float v) { return std::isfinite(v); })) return;
    const bool first = heard_ == 0;
    ++heard_;
    for (size_t k = 0; k < smoothed_.size(); ++k) {
        smoothed_[k] =
            first ? power[k] : t_.smoothing * smoothed_[k] + (1.0f - t_.smoothing) * power[k];
    }
    const size_t inWindow = heard_ % t_.windowBlocks;
    if (inWindow == 1 || heard_ == t_.firstBlocks) {
        std::copy(smoothed_.begin(), smoothed_.end(), current_.begin());
    } else {
        for (size_t k = 0; k < current_.size(); ++k)
            current_[k] = std::min(current_[k], smoothed_[k]);
    }
    if (heard_ < t_.firstBlocks) return;
    if (inWindow == 0) {
        // The oldest window gives way to the one just filled.
        std::rotate(windows_.begin(), windows_.begin() + 1, windows_.end());
        windows_.back() = current_;
    }
    total_ = 0.0;
    for (size_t k = 0; k < floor_.size(); ++k) {
        float lowest = current_[k];
        for (const auto& w : windows_) {
            if (!w.empty()) lowest = std::min(lowest, w[k]);
        }
        floor_[k] = t_.bias * lowest;
        total_ += floor_[k];
    }
}

}  // namespace tern
