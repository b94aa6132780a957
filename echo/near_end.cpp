// Floors are kept per bin of a Hann-windowed block, as powers.
#include "echo/near_end.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "echo/energy.h"
#include "platform/float4.h"

namespace tern {

float floorStepShare(float errorPower, float floor, bool noiseMatters, float besideFloor) {
    const float beyond = errorPower > floor ? 1.0f - floor / errorPower : 0.0f;
    return noiseMatters ? besideFloor * beyond * beyond : beyond * beyond;
}

NearEnd::NearEnd(size_t blockSamples, const EchoTuning& tuning)
    : t_(tuning.nearEnd),
      block_(blockSamples),
      bins_(blockSamples + 1),
      tones_(blockSamples, tuning.tones),
      stationary_(blockSamples + 1, tuning.floor),
      heardFloor_(blockSamples + 1, tuning.floor),
      tonesOut_(blockSamples, 0.0f),
      errorRate_(tuning.filter.errorPowerRate),
      besideFloor_(tuning.filter.besideFloor),
      errorPower_(blockSamples + 1, 0.0f),
      share_(blockSamples + 1, 0.0f),
      errorFloor_(blockSamples + 1, 0.0f),
      binPower_(blockSamples + 1, 0.0f),
      freed_(blockSamples, 0.0f),
      binShare_(blockSamples + 1, 0.0f),
      windowed_(blockSamples, 0.0f),
      time_(2 * blockSamples, 0.0f),
      spectrum_(blockSamples + 1) {
    hann_.resize(block_);
    for (size_t i = 0; i < block_; ++i) {
        const double v = std::sin(std::numbers::pi * (double(i) + 0.5) / double(block_));
        hann_[i] = static_cast<float>(v * v);
    }
}

void NearEnd::hearWithoutEcho(std::span<const float> heard, bool callSilent,
                              std::span<const float> farPower, float reach, RealFft& fft) {
    followTones(heard, callSilent, farPower, reach, fft);
    windowedPower(heard, fft);
    heardFloor_.add(binPower_);
    if (tones_.count() > 0) windowedPower(lessTones(heard), fft);
    stationary_.add(binPower_);
}

void NearEnd::followTones(std::span<const float> heard, bool callSilent,
                          std::span<const float> farPower, float reach, RealFft& fft) {
    tones_.fit(heard, callSilent, farPower, reach, tonesOut_, fft);
    toneEnergy_ = tones_.count() > 0 ? energy(tonesOut_) : 0.0;
}

void NearEnd::weigh(double nearEnergy) {
    if (std::isfinite(nearEnergy))
        nearMean_ = t_.meanSmoothing * nearMean_ + (1.0 - t_.meanSmoothing) * nearEnergy;
    floorMatters_ =
        heardFloor_.total() > 0.0 &&
        (tones_.count() > 0 || heardFloor_.total() * floorScale() > t_.floorMatters * nearMean_);
}

std::span<const float> NearEnd::lessTones(std::span<const float> x) {
    if (tones_.count() == 0) return x;
    for (size_t i = 0; i < block_; ++i)
        freed_[i] = x[i] - tonesOut_[i];
    return freed_;
}

double NearEnd::judged(std::span<const float> x, RealFft& fft) {
    if (!floorMatters_) return energy(x);
    // Beside the floor as heard, tones and all: a tone that speech hid from SteadyTones for a
    // while is still no echo.
    windowedPower(x, fft);
    const std::span<const float> f = heardFloor_.floor();
    const std::span<const float> less = stationary_.floor();
    // Where a steady tone makes the floor, a bin well below it lost part of the room's own
    // sound: a filter that follows the tone looks better than it is if only what lies beyond
    // the floor counts. Each bin's share, four at a time without a branch (noise makes every
    // one a guess), then summed in order.
    const auto share = [this](float p, float floor, float without) {
        const float d = p - floor;
        const float lost = t_.toneLost * floor;
        return d > 0.0f ? d : (floor > t_.toneInFloor * without && p < lost ? lost - p : 0.0f);
    };
    size_t k = 0;
    for (; k + 4 <= bins_; k += 4) {
        const Float4 p = load4(binPower_.data() + k);
        const Float4 floor = load4(f.data() + k);
        const Float4 d = p - floor;
        const Float4 lost = splat4(t_.toneLost) * floor;
        const auto toned = (floor > splat4(t_.toneInFloor) * load4(less.data() + k)) & (p < lost);
        const Float4 below = select4(toned, lost - p, splat4(0.0f));
        store4(binShare_.data() + k, select4(d > splat4(0.0f), d, below));
    }
    for (; k < bins_; ++k)
        binShare_[k] = share(binPower_[k], f[k], less[k]);
    double sum = 0.0;
    for (k = 0; k < bins_; ++k)
        sum += binShare_[k];
    return sum * floorScale();
}

std::span<const float> NearEnd::noiseShare(std::span<const float> error, bool learnt,
                                           RealFft& fft) {
    // Where the error is mostly the microphone's floor, a full step would follow the noise.
    if (!(stationary_.total() > 0.0)) return {};
    windowedPower(error, fft);
    const float keep = 1.0f - errorRate_;
    for (size_t k = 0; k < bins_; ++k)
        errorPower_[k] = keep * errorPower_[k] + errorRate_ * binPower_[k];
    const std::span<const float> f = stationary_.floor();
    // The best step for a filter that leaves r of the echo beside a floor n is r / (r + n);
    // estimated from an error smoothed over a few blocks, that share flutters with the noise
    // and would hold the step at about a sixth where nothing is left to learn, and the filter
    // would follow the noise that far. Squared, it falls to nothing as the residual sinks into
    // the floor, and stays near a full step while the echo is well above it. Once the echo is
    // known, beside a noise floor that counts, what is left of the flutter would still hold
    // the filter at the floor's level (steady tones, which hold still, leave the step as it
    // is; before, the filter learns the echo at full speed).
    for (size_t k = 0; k < bins_; ++k)
        share_[k] = floorStepShare(errorPower_[k], f[k], learnt && noiseMatters(), besideFloor_);
    return share_;
}

std::span<const float> NearEnd::floorOfError() {
    if (!(stationary_.total() > 0.0)) return {};
    // The window passes 3/8 of a block's power.
    const std::span<const float> f = stationary_.floor();
    for (size_t k = 0; k < bins_; ++k)
        errorFloor_[k] = f[k] * (8.0f / 3.0f);
    return errorFloor_;
}

void NearEnd::windowedPower(std::span<const float> x, RealFft& fft) {
    for (size_t i = 0; i < block_; ++i)
        windowed_[i] = x[i] * hann_[i];
    // The learning step's error is often the block judged just before: its power is at hand.
    if (std::memcmp(windowed_.data(), time_.data(), block_ * sizeof(float)) == 0) return;
    std::copy(windowed_.begin(), windowed_.end(), time_.begin());
    fft.forward(time_, spectrum_);
    for (size_t k = 0; k < bins_; ++k)
        binPower_[k] = std::norm(spectrum_[k]);
}

void NearEnd::hearRoomFrom(const NearEnd& later) {
    stationary_ = later.stationary_;
    heardFloor_ = later.heardFloor_;
    tones_.takeFindings(later.tones_);
    nearMean_ = later.nearMean_;
}

}  // namespace tern
