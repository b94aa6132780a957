// Delay estimation: where the echo of the call arrives in the microphone, found before the
// filter has learnt anything, so the filter's span can be placed over it. The onsets of the
// call's sound in a few bands (the rises of each band's level from block to block) come back
// in the microphone's after the echo's delay, whatever the room does to the tail; the lag
// whose onsets agree most over the last seconds is the delay.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "echo/echo_tuning.h"
#include "echo/own_transform.h"
#include "platform/fft.h"

namespace tern {

// Not thread-safe: one caller at a time.
class DelayEstimator {
  public:
    static constexpr size_t BANDS = 8;

    // Throws std::runtime_error when the transform cannot be set up.
    DelayEstimator(size_t blockSamples, const EchoTuning::Delay& tuning);
    // A copy at the same point of the timeline, with a transform of its own; throws as above.
    // An assignment keeps its own transform.
    DelayEstimator(const DelayEstimator& other) = default;
    DelayEstimator& operator=(const DelayEstimator&) = default;

    // The next block of the call as played and of the microphone; a block that is not a
    // number counts as silence.
    void add(std::span<const float> farEnd, std::span<const float> nearEnd);
    // The delay of the echo's first sound, in blocks, once the onsets have agreed clearly at
    // one lag for a while; the last such delay after that, until another holds.
    std::optional<size_t> delayBlocks() const { return delay_; }
    // How clearly: how far the best lag's agreement stands above the mean of all lags, in
    // their standard deviations (0 while unknown).
    double clarity() const;
    // And how much: the best lag's agreement as a correlation of the two signals' onsets.
    double likeness() const;

    // What `later`, a copy that went on, found of the delay becomes this one's; the history,
    // bound to the timeline, stays this one's.
    void takeFindings(const DelayEstimator& later);

  private:
    // Each band's level rise in `x` since the block before (`level`, updated), into `onsets`.
    void onsets(std::span<const float> x, std::vector<float>& level, std::vector<float>& onsets);

    EchoTuning::Delay t_;
    size_t block_;
    double silence_;  // a band's energy that counts as silence
    OwnTransform fft_;
    std::vector<size_t> bandEdges_;  // BANDS + 1 bin indices
    std::vector<float> window_;      // Hann, one block
    std::vector<float> farLevel_;    // each band's level in dB, the block before
    std::vector<float> nearLevel_;
    std::vector<float>
        farOnsets_;  // the call's onsets, lags + 1 blocks of BANDS, newest at newest_
    size_t newest_ = 0;
    std::vector<float> nearOnsets_;  // this block's
    std::vector<float> farNow_;      // and the call's
    std::vector<double> agreement_;  // per lag, smoothed
    double weight_ = 0.0;            // the smoothed sum of the call's onsets
    double farSquares_ = 0.0;        // the smoothed sums of the squared onsets
    double nearSquares_ = 0.0;
    std::optional<size_t> candidate_;  // the best lag while it holds
    size_t held_ = 0;                  // blocks it has held
    bool started_ = false;             // levels are known: a block was heard
    std::optional<size_t> delay_;
    // Scratch.
    std::vector<float> time_;
    std::vector<std::complex<float>> spectrum_;
};

}  // namespace tern
