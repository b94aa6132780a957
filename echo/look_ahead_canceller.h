// The echo canceller as the cut runs it: a step at a time, with the samples of the next seconds
// at hand, so what the filter does not know yet it learns from them first.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "echo/echo_canceller.h"

namespace tern {

// While the filter does not know the echo (a call's first seconds, after the laptop moved), it
// learns from the samples ahead before it takes on the step, so those lose their echo too.
//
// The laptop can move while both talk, and the filter finds out only once the call is heard
// alone again, seconds later. So the last steps are held back: when a step shows that the path
// was lost, the steps since the last one in which the filter still removed the echo are done
// again, with the new path learnt from the samples after them, and each block keeps whichever
// result holds less (the local speaker's voice is in both; what differs is echo).
//
// Not thread-safe: one caller at a time (the cut's queue).
class LookAheadCanceller {
  public:
    // Throws std::runtime_error when the canceller cannot be set up.
    explicit LookAheadCanceller(const EchoTuning& tuning = {});

    // Samples in a step and those it may learn from ahead of it (the step's own among them).
    size_t stepSamples() const { return canceller_->frameSamples() * t_.stepBlocks; }
    size_t aheadSamples() const { return canceller_->frameSamples() * t_.aheadBlocks; }
    // Whether the far end played within the filter's span, so its echo may still be heard.
    bool echoLingers() const { return canceller_->echoLingers(); }

    // Takes in the next `count` samples (at most a step) of `farAhead` and `nearAhead` (as long
    // as each other), which go on with the samples that follow, as many as are at hand.
    void push(std::span<const float> farAhead, std::span<const float> nearAhead, size_t count);
    // Appends to `out` the samples that are final, without the echo, and to `echoOnly` whether
    // the detector gave each to the call's echo alone: those of the steps held back longer
    // than heldSteps, or with `all` every one (at a segment's end, whose steps are not done
    // again). Only a step whose filter removed the echo says so: before the filter knows an
    // echo, the call's level alone judges, and a quiet local talker beside a louder call that
    // the microphone does not hear would count as its echo.
    void pull(std::vector<float>& out, std::vector<char>& echoOnly, bool all);

    // Forgets the steps held back (a cut that failed before its end leaves them).
    void dropHeld() { held_.clear(); }

    // The result for samples that follow all those pushed, from a copy of the canceller as it
    // stands, which takes nothing in: `nearEnd` is replaced by itself without the echo, and
    // `echoOnly` (as long) says which samples the detector gave to the echo alone, as `pull`
    // does. For a
    // segment's last samples whose reference comes only with the next cut.
    void preview(std::span<const float> farEnd, std::span<float> nearEnd,
                 std::span<char> echoOnly) const;

  private:
    struct Step {
        std::unique_ptr<EchoCanceller> start;  // the canceller as the step began
        std::vector<float> far;
        std::vector<float> heard;
        std::vector<float> out;
        std::vector<char> echoOnly;
        bool removedEcho = false;  // where the echo was heard alone within it, the filter knew it
    };

    // Processes `step` with canceller_ from its heard samples.
    void run(Step& step);
    // The newest step found the path lost: the steps since the last that removed the echo are
    // done again from the path learnt from them and `farAfter`/`nearAfter` (the samples ahead
    // past the newest step).
    void redo(std::span<const float> farAfter, std::span<const float> nearAfter);

    EchoTuning::LookAhead t_;
    std::unique_ptr<EchoCanceller> canceller_;
    std::deque<Step> held_;                 // oldest first
    std::unique_ptr<EchoCanceller> spare_;  // the start of a step let go, to copy into
};

}  // namespace tern
