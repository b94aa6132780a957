// The filter is updated as a constrained frequency-domain filter whose constraint is applied to
// one part per block in turn, and each part's step is weighted by what it already holds.
#include "echo/partitioned_filter.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "platform/float4.h"

namespace tern {

PartitionedFilter::PartitionedFilter(const EchoTuning::Filter& filter, const EchoTuning::Span& span)
    : t_(filter),
      block_(filter.blockSamples),
      bins_(filter.blockSamples + 1),
      basePartitions_(filter.partitions),
      maxPartitions_(filter.partitions + span.maxTailBlocks),
      ring_(filter.partitions + span.maxTailBlocks + span.maxDelayBlocks),
      partitions_(filter.partitions),
      fft_(2 * filter.blockSamples) {
    if (!fft_ || partitions_ == 0) throw std::runtime_error("echo cancellation cannot be set up");
    far_.re.assign(ring_ * bins_, 0.0f);
    far_.im.assign(ring_ * bins_, 0.0f);
    farPrev_.assign(block_, 0.0f);
    power_.assign(bins_, 0.0f);
    longPower_.assign(bins_, 0.0f);
    time_.assign(2 * block_, 0.0f);
    spectrum_.assign(bins_, {});
    toneSpectrum_.assign(bins_, {});
    accRe_.assign(bins_, 0.0f);
    accIm_.assign(bins_, 0.0f);
    share_.assign(maxPartitions_, 0.0);
}

FilterTaps PartitionedFilter::zeroTaps() const {
    return {std::vector<float>(maxPartitions_ * bins_, 0.0f),
            std::vector<float>(maxPartitions_ * bins_, 0.0f)};
}

void PartitionedFilter::transformFar(std::span<const float> farEnd) {
    std::copy(farPrev_.begin(), farPrev_.end(), time_.begin());
    std::copy(farEnd.begin(), farEnd.end(), time_.begin() + static_cast<ptrdiff_t>(block_));
    std::fill(time_.begin() + static_cast<ptrdiff_t>(block_ + farEnd.size()), time_.end(), 0.0f);
    fft_->forward(time_, spectrum_);
}

void PartitionedFilter::pushFar(std::span<const float> farEnd) {
    transformFar(farEnd);
    std::copy(time_.begin() + static_cast<ptrdiff_t>(block_), time_.end(), farPrev_.begin());
    newest_ = (newest_ + ring_ - 1) % ring_;
    float* xr = far_.re.data() + newest_ * bins_;
    float* xi = far_.im.data() + newest_ * bins_;
    for (size_t k = 0; k < bins_; ++k) {
        xr[k] = spectrum_[k].real();
        xi[k] = spectrum_[k].imag();
    }
}

void PartitionedFilter::partialFar(std::span<const float> farEnd, FilterTaps& out) {
    transformFar(farEnd);
    for (size_t k = 0; k < bins_; ++k) {
        out.re[k] = spectrum_[k].real();
        out.im[k] = spectrum_[k].imag();
    }
}

void PartitionedFilter::followFarPower() {
    const float keep = 1.0f - 1.0f / static_cast<float>(partitions_);
    const float* xr = far_.re.data() + slot(delay_) * bins_;
    const float* xi = far_.im.data() + slot(delay_) * bins_;
    const float rate = t_.longPowerRate;
    for (size_t k = 0; k < bins_; ++k) {
        power_[k] = keep * power_[k] + (1.0f - keep) * (xr[k] * xr[k] + xi[k] * xi[k]);
        longPower_[k] += rate * (power_[k] - longPower_[k]);
    }
}

void PartitionedFilter::estimate(const FilterTaps& taps, std::span<float> out,
                                 const FilterTaps* current) {
    std::fill(accRe_.begin(), accRe_.end(), 0.0f);
    std::fill(accIm_.begin(), accIm_.end(), 0.0f);
    for (size_t p = 0; p < partitions_; ++p) {
        // With a block of its own, the ring's newest block is one older.
        const size_t age = p + delay_;
        const float* xr = nullptr;
        const float* xi = nullptr;
        if (current && age == 0) {
            xr = current->re.data();
            xi = current->im.data();
        } else {
            const size_t at = slot(current ? age - 1 : age);
            xr = far_.re.data() + at * bins_;
            xi = far_.im.data() + at * bins_;
        }
        const float* wr = taps.re.data() + p * bins_;
        const float* wi = taps.im.data() + p * bins_;
        float* yr = accRe_.data();
        float* yi = accIm_.data();
        size_t k = 0;
        for (; k + 4 <= bins_; k += 4) {
            const Float4 r = load4(wr + k), i = load4(wi + k);
            const Float4 fr = load4(xr + k), fi = load4(xi + k);
            store4(yr + k, load4(yr + k) + (r * fr - i * fi));
            store4(yi + k, load4(yi + k) + (r * fi + i * fr));
        }
        for (; k < bins_; ++k) {
            yr[k] += wr[k] * xr[k] - wi[k] * xi[k];
            yi[k] += wr[k] * xi[k] + wi[k] * xr[k];
        }
    }
    for (size_t k = 0; k < bins_; ++k)
        spectrum_[k] = {accRe_[k], accIm_[k]};
    fft_->inverse(spectrum_, time_);
    // Overlap-save: the second half is the linear convolution of this block.
    std::copy(time_.begin() + static_cast<ptrdiff_t>(block_), time_.end(), out.begin());
}

namespace {

// An echo 120 dB under the call: a bound below it would only overflow the regularisation (a
// microphone that holds next to nothing beside the call).
constexpr float kLeastReach = 1e-12f;

}  // namespace

void PartitionedFilter::adapt(FilterTaps& taps, std::span<const float> error,
                              std::span<const float> noiseShare, std::span<const float> tones,
                              std::span<const float> noiseFloor, float reach) {
    assert(error.size() == block_);
    std::fill(time_.begin(), time_.begin() + static_cast<ptrdiff_t>(block_), 0.0f);
    std::copy(error.begin(), error.end(), time_.begin() + static_cast<ptrdiff_t>(block_));
    fft_->forward(time_, spectrum_);
    // Where a steady tone makes up a bin's error, the call would teach the filter the tone:
    // that share of the bin's step is left out.
    const bool toned = !tones.empty();
    if (toned) {
        std::fill(time_.begin(), time_.begin() + static_cast<ptrdiff_t>(block_), 0.0f);
        std::copy(tones.begin(), tones.end(), time_.begin() + static_cast<ptrdiff_t>(block_));
        fft_->forward(time_, toneSpectrum_);
    }
    // Each bin normalised by the far end's power over the span, plus a share of its own power
    // over the last seconds (weakBinFloor), of the mean over all bins (emptyBinFloor), and of
    // the far power whose echo would sink into the floor. The far spectrum spans two blocks
    // and the error's one: an echo path of power gain g gives an error of g / 2 times the far
    // power, so the echo meets the floor f where the far power is 2 f / reach.
    const float mean =
        std::accumulate(power_.begin(), power_.end(), 0.0f) / static_cast<float>(bins_);
    const float floor =
        t_.emptyBinFloor * mean + static_cast<float>(t_.silentPower * 2.0 * double(block_));
    const float sinks = noiseFloor.empty() || !(reach > 0.0f)
                            ? 0.0f
                            : t_.noiseFloorWeight * 2.0f / std::clamp(reach, kLeastReach, 1.0f);
    // The most error an echo can give in a bin, as a share of the far power there: no room
    // gives back more than was played, whatever share of it this one gave so far (the laptop
    // moves).
    const float mostEcho = t_.echoErrorMargin * 0.5f;
    for (size_t k = 0; k < bins_; ++k) {
        const float quiet = noiseFloor.empty() ? 0.0f : sinks * noiseFloor[k];
        float step = t_.step / (power_[k] + t_.weakBinFloor * longPower_[k] + floor + quiet);
        if (!noiseShare.empty()) step *= noiseShare[k];
        const float errorPower = std::norm(spectrum_[k]);
        const float most = mostEcho * (power_[k] + floor);
        if (errorPower > most) step *= std::sqrt(most / errorPower);
        if (toned) {
            const float tonePower = std::norm(toneSpectrum_[k]);
            step *= errorPower > tonePower ? 1.0f - tonePower / errorPower : 0.0f;
        }
        accRe_[k] = step * spectrum_[k].real();
        accIm_[k] = step * spectrum_[k].imag();
    }
    // The step is shared among the parts in proportion to what each already holds, with a
    // share for all alike: a room's echo sits in a few parts of the span (none before the
    // graph's delay), and the step spent on the empty ones would only slow the others down.
    double held = 0.0;
    energiesOfParts(taps, share_.data());
    for (size_t p = 0; p < partitions_; ++p) {
        share_[p] = std::sqrt(share_[p]);
        held += share_[p];
    }
    const double alike = held > 0.0 ? t_.evenShare * held / double(partitions_) : 1.0;
    const double total = held + alike * double(partitions_);
    for (size_t p = 0; p < partitions_; ++p)
        share_[p] = (share_[p] + alike) / total;
    for (size_t p = 0; p < partitions_; ++p) {
        const auto share = static_cast<float>(share_[p]);
        const size_t at = slot(p + delay_);
        const float* xr = far_.re.data() + at * bins_;
        const float* xi = far_.im.data() + at * bins_;
        float* wr = taps.re.data() + p * bins_;
        float* wi = taps.im.data() + p * bins_;
        const float* er = accRe_.data();
        const float* ei = accIm_.data();
        // conj(X) * E
        const Float4 share4 = splat4(share);
        size_t k = 0;
        for (; k + 4 <= bins_; k += 4) {
            const Float4 fr = load4(xr + k), fi = load4(xi + k);
            const Float4 r = load4(er + k), i = load4(ei + k);
            store4(wr + k, load4(wr + k) + share4 * (fr * r + fi * i));
            store4(wi + k, load4(wi + k) + share4 * (fr * i - fi * r));
        }
        for (; k < bins_; ++k) {
            wr[k] += share * (xr[k] * er[k] + xi[k] * ei[k]);
            wi[k] += share * (xr[k] * ei[k] - xi[k] * er[k]);
        }
    }
    // The updates above let each part's taps wrap around its block; one part at a time is
    // brought back to a block of taps, which keeps the filter a true linear one at a fraction
    // of the transforms.
    const size_t p = constrainNext_;
    constrainNext_ = (constrainNext_ + 1) % partitions_;
    float* wr = taps.re.data() + p * bins_;
    float* wi = taps.im.data() + p * bins_;
    for (size_t k = 0; k < bins_; ++k)
        spectrum_[k] = {wr[k], wi[k]};
    fft_->inverse(spectrum_, time_);
    std::fill(time_.begin() + static_cast<ptrdiff_t>(block_), time_.end(), 0.0f);
    fft_->forward(time_, spectrum_);
    for (size_t k = 0; k < bins_; ++k) {
        wr[k] = spectrum_[k].real();
        wi[k] = spectrum_[k].imag();
    }
}

double PartitionedFilter::partEnergy(const FilterTaps& taps, size_t p) const {
    const float* wr = taps.re.data() + p * bins_;
    const float* wi = taps.im.data() + p * bins_;
    double sum = 0.0;
    for (size_t k = 0; k < bins_; ++k)
        sum += double(wr[k]) * wr[k] + double(wi[k]) * wi[k];
    return sum;
}

void PartitionedFilter::energiesOfParts(const FilterTaps& taps, double* out) const {
    // Each sum runs in its own order, as partEnergy's; four of them side by side keep the
    // processor busy while each addition waits for the one before.
    size_t p = 0;
    for (; p + 4 <= partitions_; p += 4) {
        const float* r[4];
        const float* i[4];
        for (size_t j = 0; j < 4; ++j) {
            r[j] = taps.re.data() + (p + j) * bins_;
            i[j] = taps.im.data() + (p + j) * bins_;
        }
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t k = 0; k < bins_; ++k) {
            s0 += double(r[0][k]) * r[0][k] + double(i[0][k]) * i[0][k];
            s1 += double(r[1][k]) * r[1][k] + double(i[1][k]) * i[1][k];
            s2 += double(r[2][k]) * r[2][k] + double(i[2][k]) * i[2][k];
            s3 += double(r[3][k]) * r[3][k] + double(i[3][k]) * i[3][k];
        }
        out[p] = s0;
        out[p + 1] = s1;
        out[p + 2] = s2;
        out[p + 3] = s3;
    }
    for (; p < partitions_; ++p)
        out[p] = partEnergy(taps, p);
}

std::vector<double> PartitionedFilter::partEnergies(const FilterTaps& taps) const {
    std::vector<double> held(partitions_);
    energiesOfParts(taps, held.data());
    return held;
}

namespace {

void copyPart(FilterTaps& s, size_t bins, size_t from, size_t to) {
    std::copy_n(s.re.begin() + ptrdiff_t(from * bins), bins, s.re.begin() + ptrdiff_t(to * bins));
    std::copy_n(s.im.begin() + ptrdiff_t(from * bins), bins, s.im.begin() + ptrdiff_t(to * bins));
}

void clearParts(FilterTaps& s, size_t bins, size_t from, size_t to) {
    std::fill(s.re.begin() + ptrdiff_t(from * bins), s.re.begin() + ptrdiff_t(to * bins), 0.0f);
    std::fill(s.im.begin() + ptrdiff_t(from * bins), s.im.begin() + ptrdiff_t(to * bins), 0.0f);
}

}  // namespace

void PartitionedFilter::moveOn(size_t by, std::span<FilterTaps* const> all) {
    const size_t cleared = std::min(by, partitions_);
    for (FilterTaps* s : all) {
        for (size_t p = 0; p + by < partitions_; ++p)
            copyPart(*s, bins_, p + by, p);
        clearParts(*s, bins_, partitions_ - cleared, partitions_);
    }
    delay_ += by;
}

void PartitionedFilter::moveBack(size_t by, std::span<FilterTaps* const> all) {
    assert(by <= delay_);
    // The echo comes earlier than it did: the span moves back, losing the tail's end.
    const size_t cleared = std::min(by, partitions_);
    for (FilterTaps* s : all) {
        for (size_t p = partitions_; p-- > by;)
            copyPart(*s, bins_, p - by, p);
        clearParts(*s, bins_, 0, cleared);
    }
    delay_ -= by;
}

void PartitionedFilter::grow(size_t by, std::span<FilterTaps* const> all) {
    assert(partitions_ + by <= maxPartitions_);
    for (FilterTaps* s : all)
        clearParts(*s, bins_, partitions_, partitions_ + by);
    partitions_ += by;
}

void PartitionedFilter::resetSpan() {
    delay_ = 0;
    partitions_ = basePartitions_;
    constrainNext_ = 0;
}

void PartitionedFilter::place(size_t delay, size_t partitions) {
    delay_ = delay;
    partitions_ = partitions;
}

}  // namespace tern
