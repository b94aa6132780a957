// Errors are smoothed only over blocks of the echo alone: only there do they say which filter
// knows the echo better.
#include "echo/filter_pair.h"

#include <algorithm>
#include <cmath>

namespace tern {

FilterPair::FilterPair(FilterTaps zero, const EchoTuning::Pair& tuning)
    : t_(tuning), kept_(zero), adapting_(zero), previous_(std::move(zero)) {}

bool FilterPair::removesEcho() const {
    // A steady tone is in both and is no echo: what the microphone holds beyond it must be,
    // and enough of it to judge by.
    const double tone = std::min(errors_.tone, t_.toneShareCap * errors_.near);
    return (errors_.kept - tone) * std::pow(10.0, t_.learntErleDb / 10.0) < errors_.near - tone;
}

void FilterPair::hearEchoAlone(double kept, double adapting, double near, double tone,
                               double keptEnergy, double adaptingEnergy) {
    const double s = t_.errorSmoothing;
    const double gain = keptEnergy - adaptingEnergy;
    if (std::isfinite(gain)) {
        errors_.gain = s * errors_.gain + gain;
        errors_.gainSquares = s * errors_.gainSquares + gain * gain;
    }
    errors_.kept = s * errors_.kept + kept;
    errors_.adapting = s * errors_.adapting + adapting;
    errors_.near = s * errors_.near + near;
    errors_.tone = s * errors_.tone + (std::isfinite(tone) ? tone : 0.0);
}

bool FilterPair::lostPath() const {
    return learnt_ && errors_.kept > errors_.near && errors_.adapting > errors_.near;
}

bool FilterPair::surelyBetter() const {
    // Over the errors' memory (1 / (1 - s) blocks), the mean gain against its standard error.
    const double blocks = 1.0 / (1.0 - t_.errorSmoothing);
    const double mean = errors_.gain / blocks;
    const double spread = errors_.gainSquares / blocks - mean * mean;
    return mean > 0.0 && mean * mean * blocks > t_.surelyLess * t_.surelyLess * spread;
}

bool FilterPair::choose(bool local, double previousError) {
    bool tookOver = false;
    if (!local && errors_.adapting < errors_.near &&
        (errors_.adapting <= t_.takeOver * errors_.kept || surelyBetter())) {
        // The filter it replaces stays at hand, with how well it did, for a while.
        previous_ = kept_;
        previousError_ = errors_.kept;
        undoBlocks_ = t_.undoBlocks;
        kept_ = adapting_;
        errors_.kept = errors_.adapting;
        errors_.gain = 0.0;
        errors_.gainSquares = 0.0;
        tookOver = true;
    } else if (errors_.adapting > t_.startAgain * errors_.kept) {
        adapting_ = kept_;
        errors_.adapting = errors_.kept;
        errors_.gain = 0.0;
        errors_.gainSquares = 0.0;
    }
    // A learning copy can look better for a few blocks by following a local speaker the
    // detector missed, and then remove far less echo than the filter it replaced: that one
    // comes back, and learning starts again from it.
    if (!tookOver && undoBlocks_ > 0) {
        if (!local) {
            --undoBlocks_;
            previousError_ = t_.errorSmoothing * previousError_ + previousError;
        }
        if (errors_.kept > t_.undoWorse * previousError_) {
            kept_ = previous_;
            adapting_ = previous_;
            errors_.kept = previousError_;
            errors_.adapting = previousError_;
            undoBlocks_ = 0;
        }
    }
    if (!learnt_ && removesEcho()) learnt_ = true;
    return tookOver;
}

void FilterPair::reset() {
    for (FilterTaps* s : {&kept_, &adapting_}) {
        std::fill(s->re.begin(), s->re.end(), 0.0f);
        std::fill(s->im.begin(), s->im.end(), 0.0f);
    }
    errors_ = {};
    learnt_ = false;
    undoBlocks_ = 0;
}

void FilterPair::adopt(const FilterTaps& taps, const PairErrors& errors) {
    kept_ = taps;
    adapting_ = taps;
    errors_ = errors;
    errors_.adapting = errors.kept;
    learnt_ = true;
    undoBlocks_ = 0;
}

}  // namespace tern
