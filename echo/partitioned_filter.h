// The partitioned-block frequency-domain adaptive filter (PBFDAF, overlap-save): the echo path's
// taps cut into parts of one block each; each part's spectrum multiplies the far end's spectrum
// of as many blocks earlier, so a long path costs a few multiplications per bin instead of a
// convolution. The span of parts starts `delay()` blocks after the far end's newest block.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "echo/echo_tuning.h"
#include "echo/own_transform.h"
#include "platform/fft.h"

namespace tern {

// One filter's taps: a spectrum per part, real and imaginary parts apart so the loops
// vectorise.
struct FilterTaps {
    std::vector<float> re;
    std::vector<float> im;
};

// Not thread-safe: one caller at a time.
class PartitionedFilter {
  public:
    // Throws std::runtime_error when the transform cannot be set up.
    PartitionedFilter(const EchoTuning::Filter& filter, const EchoTuning::Span& span);
    // A copy at the same point of the timeline, with a transform of its own; throws as above.
    // An assignment keeps its own transform.
    PartitionedFilter(const PartitionedFilter& other) = default;
    PartitionedFilter& operator=(const PartitionedFilter&) = default;

    size_t blockSamples() const { return block_; }
    size_t bins() const { return bins_; }
    // Parts in the span now, at first, and at most (with a room's tail).
    size_t partitions() const { return partitions_; }
    size_t basePartitions() const { return basePartitions_; }
    size_t maxPartitions() const { return maxPartitions_; }
    // Far blocks before the span's first part.
    size_t delay() const { return delay_; }
    // The transform of two blocks, which the other blocks borrow for their own spectra.
    RealFft& transform() const { return *fft_; }

    // Taps of the longest span, all zero.
    FilterTaps zeroTaps() const;

    // The far end's next block (empty: a block of silence, as for one that is not a number)
    // joins the history.
    void pushFar(std::span<const float> farEnd);
    // The spectrum the history would get from `farEnd`, the start of the next block
    // zero-padded to a block, into `out` (one part); the history is left as it is.
    void partialFar(std::span<const float> farEnd, FilterTaps& out);
    // The far end's power per bin, smoothed over the span from the block its first part sees.
    void followFarPower();
    std::span<const float> farPower() const { return power_; }

    // The echo that `taps` make of the far end's history, in the time domain, into `out` (one
    // block); `current` is the spectrum of the newest block (partialFar), or none for the
    // history's own.
    void estimate(const FilterTaps& taps, std::span<float> out,
                  const FilterTaps* current = nullptr);
    // One normalised step of `taps` towards removing `error`'s echo. Each bin's step is scaled
    // by `noiseShare` (the share of the error beyond the microphone's floor, per bin) when
    // given, and by the share of the error that `tones` (steady tones in the error, in the
    // time domain) leave, when given. `noiseFloor`, when given, is the microphone's floor per
    // bin on the scale of `error`'s spectrum, and `reach` the most of the call's power an
    // echo may hold: each bin's step is regularised by the far power at which such an echo
    // would sink into that floor.
    void adapt(FilterTaps& taps, std::span<const float> error, std::span<const float> noiseShare,
               std::span<const float> tones, std::span<const float> noiseFloor = {},
               float reach = 1.0f);

    // The energy of part `p` of `taps`, and of every part of the span.
    double partEnergy(const FilterTaps& taps, size_t p) const;
    std::vector<double> partEnergies(const FilterTaps& taps) const;

    // The span moves on by `by` parts (the echo comes later than it covers) or back: every
    // filter in `all` moves with it, by whole parts, so each stays exact against the far
    // blocks it sees; parts that leave the span are lost.
    void moveOn(size_t by, std::span<FilterTaps* const> all);
    void moveBack(size_t by, std::span<FilterTaps* const> all);
    // The span grows by `by` empty parts.
    void grow(size_t by, std::span<FilterTaps* const> all);
    // The span as it was at first, or as a filter learnt elsewhere had it.
    void resetSpan();
    void place(size_t delay, size_t partitions);

  private:
    // The spectrum of the block before followed by `farEnd` (zero-padded to a block) into
    // spectrum_; the history and power are left as they are.
    void transformFar(std::span<const float> farEnd);
    // partEnergy of every part of the span, into `out`.
    void energiesOfParts(const FilterTaps& taps, double* out) const;
    // The ring slot of the far block `age` blocks before the newest.
    size_t slot(size_t age) const { return (newest_ + age) % ring_; }

    EchoTuning::Filter t_;
    size_t block_;
    size_t bins_;
    size_t basePartitions_;
    size_t maxPartitions_;
    size_t ring_;  // far blocks kept: the longest span and the most it may be delayed by
    size_t partitions_;
    size_t delay_ = 0;
    size_t constrainNext_ = 0;  // the part whose taps are brought back to one block next
    OwnTransform fft_;

    FilterTaps far_;  // the far end's block spectra, `ring_` of them, newest at `newest_`
    size_t newest_ = 0;
    std::vector<float> farPrev_;    // the far end's block before, in the time domain
    std::vector<float> power_;      // the far end's smoothed power per bin
    std::vector<float> longPower_;  // and over the last seconds

    // Scratch, sized once.
    std::vector<float> time_;
    std::vector<std::complex<float>> spectrum_;
    std::vector<std::complex<float>> toneSpectrum_;
    std::vector<float> accRe_;
    std::vector<float> accIm_;
    std::vector<double> share_;  // each part's share of the learning step
};

}  // namespace tern
