// Divergence and lock-up: a kept filter that makes the microphone louder than heard in most
// blocks holds something other than the path; a detector that gives nearly every block to the
// local speaker for seconds no longer trusts a filter that has lost the path, so it would never
// learn again.
#pragma once

#include "echo/echo_tuning.h"

namespace tern {

// Not thread-safe: one caller at a time.
class DivergenceWatch {
  public:
    explicit DivergenceWatch(const EchoTuning::Divergence& tuning) : t_(tuning) {}

    // One block where the echo may be heard: whether the kept filter, which left `keptError`
    // of the microphone's `nearEnergy`, has diverged over the last second.
    bool diverged(double keptError, double nearEnergy);
    // One block with sound: whether the detector has given so much to the local speaker
    // (`local`, but not by an onset alone) that a filter which no longer removes the echo
    // (`removesEcho` false) counts as having lost it. The count starts again then.
    bool lockedUp(bool local, bool onsetOnly, bool learnt, bool removesEcho);

    // Whether a result of `out` energy is one the filter made up: more than 1 dB louder than
    // the microphone's `heard` where the echo is heard alone, 3 dB beside the local voice.
    bool madeUp(double out, double heard, bool local) const {
        return !(out <= (local ? t_.louderBesideVoice : t_.louder) * heard);
    }

    // One block's result: taking the filter's estimate (`estimate`, its energy) out of the
    // microphone removed `removed` of its energy. Whether, over the last blocks, that removed
    // at least explainShare of the estimate's own energy: an estimate of an echo that is not
    // there (none reaches the microphone, or the path moved) adds its energy instead, and the
    // microphone then passes as heard.
    bool explains(double removed, double estimate);
    bool explained() const { return removed_ >= t_.explainShare * estimated_; }

    void reset() {
        harm_ = 0.0;
        localShare_ = 0.0;
    }

  private:
    EchoTuning::Divergence t_;
    double harm_ = 0.0;        // the share of recent blocks the kept filter made louder
    double localShare_ = 0.0;  // the share of recent blocks with sound given to the local speaker
    double removed_ = 0.0;     // what the results removed from the microphone, smoothed
    double estimated_ = 0.0;   // and the energy of the estimates that did it
};

}  // namespace tern
