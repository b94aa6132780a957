// Onsets rather than levels: a reverberant room smears the echo's decays for most of a second,
// but the rise of each sound comes back sharp after the delay.
#include "echo/delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tern {

DelayEstimator::DelayEstimator(size_t blockSamples, const EchoTuning::Delay& tuning)
    : t_(tuning), block_(blockSamples), fft_(blockSamples) {
    if (!fft_) throw std::runtime_error("echo cancellation cannot be set up");
    const size_t bins = block_ / 2 + 1;
    // Log-spaced bands; the rate is the recorder's 24 kHz.
    const double binHz = 24000.0 / double(block_);
    for (size_t b = 0; b <= BANDS; ++b) {
        const double hz = t_.lowHz * std::pow(t_.highHz / t_.lowHz, double(b) / double(BANDS));
        bandEdges_.push_back(std::clamp<size_t>(size_t(std::lround(hz / binHz)), 1, bins - 1));
    }
    window_.resize(block_);
    for (size_t i = 0; i < block_; ++i) {
        const double v = std::sin(std::numbers::pi * (double(i) + 0.5) / double(block_));
        window_[i] = static_cast<float>(v * v);
    }
    // -120 dBFS and below is silence, whatever its own flutter.
    silence_ = 1e-12 * double(block_) * double(block_);
    const auto quiet = static_cast<float>(10.0 * std::log10(silence_));
    farLevel_.assign(BANDS, quiet);
    nearLevel_.assign(BANDS, quiet);
    farOnsets_.assign((t_.maxLagBlocks + 1) * BANDS, 0.0f);
    nearOnsets_.assign(BANDS, 0.0f);
    farNow_.assign(BANDS, 0.0f);
    agreement_.assign(t_.maxLagBlocks + 1, 0.0);
    time_.assign(block_, 0.0f);
    spectrum_.assign(bins, {});
}

void DelayEstimator::onsets(std::span<const float> x, std::vector<float>& level,
                            std::vector<float>& out) {
    const bool finite = std::all_of(x.begin(), x.end(), [](float v) { return std::isfinite(v); });
    for (size_t i = 0; i < block_; ++i)
        time_[i] = finite ? x[i] * window_[i] : 0.0f;
    fft_->forward(time_, spectrum_);
    for (size_t b = 0; b < BANDS; ++b) {
        double e = 0.0;
        for (size_t k = bandEdges_[b]; k < bandEdges_[b + 1]; ++k)
            e += std::norm(spectrum_[k]);
        const auto now = static_cast<float>(10.0 * std::log10(std::max(e, silence_)));
        // A sound that starts from silence rises as far as it is loud: capped, so that one
        // loud onset does not outweigh the many that agree.
        const float rise = started_ ? std::min(now - level[b], t_.maxRiseDb) : 0.0f;
        out[b] = rise > t_.minRiseDb ? rise : 0.0f;
        level[b] = now;
    }
}

void DelayEstimator::add(std::span<const float> farEnd, std::span<const float> nearEnd) {
    const size_t lags = t_.maxLagBlocks + 1;
    newest_ = (newest_ + lags - 1) % lags;
    onsets(farEnd, farLevel_, farNow_);
    std::copy(farNow_.begin(), farNow_.end(), farOnsets_.begin() + ptrdiff_t(newest_ * BANDS));
    onsets(nearEnd, nearLevel_, nearOnsets_);
    started_ = true;
    double farWeight = 0.0, farSquares = 0.0, nearSquares = 0.0;
    for (size_t b = 0; b < BANDS; ++b) {
        farWeight += farNow_[b];
        farSquares += double(farNow_[b]) * farNow_[b];
        nearSquares += double(nearOnsets_[b]) * nearOnsets_[b];
    }
    weight_ = t_.smoothing * weight_ + farWeight;
    farSquares_ = t_.smoothing * farSquares_ + farSquares;
    nearSquares_ = t_.smoothing * nearSquares_ + nearSquares;
    for (size_t lag = 0; lag < lags; ++lag) {
        const float* f = farOnsets_.data() + ((newest_ + lag) % lags) * BANDS;
        double sum = 0.0;
        for (size_t b = 0; b < BANDS; ++b)
            sum += double(f[b]) * nearOnsets_[b];
        agreement_[lag] = t_.smoothing * agreement_[lag] + sum;
    }
    // The best lag must hold (within a block either way) before it counts: a few onsets that
    // happen to agree somewhere else do not move the span.
    const auto best =
        size_t(std::max_element(agreement_.begin(), agreement_.end()) - agreement_.begin());
    const bool clear =
        weight_ >= t_.minWeight && clarity() >= t_.clarity && likeness() >= t_.likeness;
    if (clear && candidate_ && (best + 1 >= *candidate_ && best <= *candidate_ + 1)) {
        ++held_;
    } else {
        candidate_ = clear ? std::optional<size_t>(best) : std::nullopt;
        held_ = 0;
    }
    if (clear && held_ >= t_.holdBlocks) delay_ = best;
}

double DelayEstimator::clarity() const {
    double mean = 0.0;
    for (const double a : agreement_)
        mean += a;
    mean /= double(agreement_.size());
    double spread = 0.0;
    for (const double a : agreement_)
        spread += (a - mean) * (a - mean);
    spread = std::sqrt(spread / double(agreement_.size()));
    const double best = *std::max_element(agreement_.begin(), agreement_.end());
    return spread > 0.0 ? (best - mean) / spread : 0.0;
}

double DelayEstimator::likeness() const {
    const double best = *std::max_element(agreement_.begin(), agreement_.end());
    const double both = farSquares_ * nearSquares_;
    return both > 0.0 ? best / std::sqrt(both) : 0.0;
}

void DelayEstimator::takeFindings(const DelayEstimator& later) {
    agreement_ = later.agreement_;
    weight_ = later.weight_;
    farSquares_ = later.farSquares_;
    nearSquares_ = later.nearSquares_;
    candidate_ = later.candidate_;
    held_ = later.held_;
    delay_ = later.delay_;
}

}  // namespace tern
