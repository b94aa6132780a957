// Double-talk detection: whether a block is the local speaker's (who may talk over the echo),
// so the filter does not learn their voice. It compares the microphone with the echo the kept
// filter expects, per block and per quarter block, overruled by their likeness.
#pragma once

#include <array>
#include <cstddef>

#include "echo/echo_tuning.h"

namespace tern {

// One block as the detector sees it.
struct DoubleTalkBlock {
    static constexpr size_t QUARTERS = 4;
    double near = 0.0;       // the microphone's energy (judged beside its floor)
    double keptEcho = 0.0;   // the kept filter's echo estimate's energy
    double likeness = 0.0;   // their squared correlation
    double farRecent = 0.0;  // the call's loudest block energy, fading over the span
    double missed = 0.0;     // what the kept filter has been missing of the echo alone, per block
    bool learnt = false;     // the kept filter knows the echo's level
    bool floorMatters = false;  // the floor or tones are a good share of the microphone
    std::array<double, QUARTERS> nearQuarter{};  // the block's energy in quarters
    std::array<double, QUARTERS> echoQuarter{};  // and the kept filter's echo's
};

// Not thread-safe: one caller at a time.
class DoubleTalkDetector {
  public:
    explicit DoubleTalkDetector(const EchoTuning::DoubleTalk& tuning) : t_(tuning) {}

    // Whether the block is the local speaker's. Words that trail off below the detector hold
    // it for holdBlocks more.
    bool localSpeaks(const DoubleTalkBlock& b);
    // Whether the last block was given to the local speaker by one quarter alone (the start
    // of their words): kept from learning, but neither held after nor a sign of a lost path.
    bool onsetOnly() const { return onsetOnly_; }
    void reset() { holdBlocks_ = 0; }

  private:
    EchoTuning::DoubleTalk t_;
    size_t holdBlocks_ = 0;  // blocks left in which the local speaker counts as speaking
    bool onsetOnly_ = false;
};

}  // namespace tern
