// The echo canceller as the cut runs it: a step at a time, with the samples of the next seconds
// at hand, so what the filter does not know yet it learns from them first.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "stream/echo_canceller.h"

namespace tern {

// While the filter does not know the echo (a call's first seconds, after the laptop moved), it
// learns from the samples ahead before it takes on the step, so those lose their echo too. A
// step in which the filter finds that it lost the path is done again from its start, with the
// path learnt from the samples ahead: the seconds after a move lose their echo as soon as the
// move shows, not a second later.
//
// Not thread-safe: one caller at a time (the cut's queue).
class LookAheadCanceller {
  public:
    // Samples in a step and those it may learn from ahead of it (the step's own among them).
    static constexpr size_t STEP_FRAMES = 47;         // about 1 s
    static constexpr size_t LOOK_AHEAD_FRAMES = 235;  // about 5 s

    // Throws std::runtime_error when the canceller cannot be set up.
    LookAheadCanceller();

    size_t stepSamples() const { return canceller_->frameSamples() * STEP_FRAMES; }
    size_t aheadSamples() const { return canceller_->frameSamples() * LOOK_AHEAD_FRAMES; }
    // Whether the far end played within the filter's span, so its echo may still be heard.
    bool echoLingers() const { return canceller_->echoLingers(); }

    // Takes the echo out of the first `count` samples of `nearAhead` (at most a step), in
    // place, as EchoCanceller::process() does; `farAhead` and `nearAhead` (as long as each
    // other) go on with the samples that follow, as many as are at hand. `echoOnly`, when
    // given, is as long as `count`.
    void step(std::span<const float> farAhead, std::span<float> nearAhead, size_t count,
              std::span<char> echoOnly = {});

  private:
    std::unique_ptr<EchoCanceller> canceller_;
    std::vector<float> heard_;  // the step's samples as heard, for doing it again
    std::vector<float> done_;   // and as they came out the first time
};

}  // namespace tern
