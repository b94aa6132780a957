// The foreground/background pair: the kept (foreground) filter makes the result, the adapting
// (background) one learns, and takes over only when it clearly leaves less behind. The filter
// a take-over replaced stays at hand for a while and comes back if the new one turns out worse
// (backtracking): a learning copy can look better for a few blocks by following a local
// speaker the detector missed.
#pragma once

#include <cstddef>

#include "echo/echo_tuning.h"
#include "echo/partitioned_filter.h"

namespace tern {

// The smoothed errors of a block where the echo is heard alone: what each filter leaves, what
// the microphone heard, and the steady tones' share of the latter.
struct PairErrors {
    double kept = 0.0;
    double adapting = 0.0;
    double near = 0.0;
    double tone = 0.0;
    // How much less the learning copy leaves than the kept one, in plain energy (the noise
    // both hear is in both and drops out of it), and its square: its mean and spread.
    double gain = 0.0;
    double gainSquares = 0.0;
};

// Not thread-safe: one caller at a time.
class FilterPair {
  public:
    FilterPair(FilterTaps zero, const EchoTuning::Pair& tuning);

    FilterTaps& kept() { return kept_; }
    FilterTaps& adapting() { return adapting_; }
    FilterTaps& previous() { return previous_; }
    const FilterTaps& kept() const { return kept_; }
    const PairErrors& errors() const { return errors_; }

    // Whether the kept filter once removed a good share of the echo, and whether it does now:
    // learntErleDb of it where it is heard alone, beside the steady tones.
    bool learnt() const { return learnt_; }
    bool removesEcho() const;
    // The detector no longer trusts the kept filter's estimate (lock-up): the filter counts as
    // not having learnt until it removes the echo again.
    void unlearn() { learnt_ = false; }

    // While the filter the last take-over replaced may come back, its error is to be followed.
    bool undoPending() const { return undoBlocks_ > 0; }
    void dropUndo() { undoBlocks_ = 0; }

    // One block of the echo alone, judged: each error joins its smoothed figure.
    // `keptEnergy` and `adaptingEnergy` are what each filter left of it as heard.
    void hearEchoAlone(double kept, double adapting, double near, double tone,
                       double keptEnergy = 0.0, double adaptingEnergy = 0.0);
    // Whether the learning copy leaves less than the kept one beyond doubt: by more than
    // `surelyLess` times the spread of that gain. Beside a noise floor louder than what the
    // filters still miss, their errors judged beyond it are mostly the floor's flutter and
    // cannot be told apart by their ratio; the difference of what they leave can.
    bool surelyBetter() const;
    // Whether the kept filter and the learning one both leave more than the microphone heard
    // where the echo is heard alone: the path was lost (the laptop moved).
    bool lostPath() const;
    // After the block's errors: the learning copy takes over, starts again from the kept one,
    // or the filter the last take-over replaced comes back (`previousError` is what it left
    // of this block). Returns whether the learning copy took over.
    bool choose(bool local, double previousError);

    // Both filters start from nothing (the previous one stays, but cannot come back).
    void reset();
    // The kept and learning filters become `taps`, as good as `errors` say.
    void adopt(const FilterTaps& taps, const PairErrors& errors);

  private:
    EchoTuning::Pair t_;
    FilterTaps kept_;
    FilterTaps adapting_;
    FilterTaps previous_;  // the kept filter before the last take-over
    PairErrors errors_;
    double previousError_ = 0.0;  // previous_'s smoothed error, as errors_.kept
    size_t undoBlocks_ = 0;       // blocks left in which previous_ may come back
    bool learnt_ = false;
};

}  // namespace tern
