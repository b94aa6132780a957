// A tone is told from speech by a phase vocoder over two-block Hann windows, one after another:
// three bins around a peak that hold their level within 5 dB of its mean and the peak's pitch
// within a quarter bin (6 Hz at 24 kHz) from window to window for most of a second or two are
// a tone at that pitch.
#include "echo/steady_tones.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "platform/float4.h"

namespace tern {

namespace {

// The angle of `z` within about 0.005 rad, far finer than a tone's pitch needs, at a fraction
// of the library's cost.
float angle(std::complex<float> z) {
    const float x = z.real();
    const float y = z.imag();
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    if (ax == 0.0f && ay == 0.0f) return 0.0f;
    constexpr float quarter = std::numbers::pi_v<float> / 4.0f;
    const float r = std::min(ax, ay) / std::max(ax, ay);
    float a = r * (quarter + 0.273f * (1.0f - r));
    if (ay > ax) a = 2.0f * quarter - a;
    if (x < 0.0f) a = std::numbers::pi_v<float> - a;
    return y < 0.0f ? -a : a;
}

}  // namespace

SteadyTones::SteadyTones(size_t blockSamples, const EchoTuning::Tones& tuning)
    : t_(tuning), block_(blockSamples), bins_(blockSamples + 1) {
    window_.resize(2 * block_);
    for (size_t i = 0; i < window_.size(); ++i) {
        const double s = std::sin(std::numbers::pi * (double(i) + 0.5) / double(window_.size()));
        window_[i] = static_cast<float>(s * s);
    }
    history_.assign(2 * block_, 0.0f);
    time_.assign(2 * block_, 0.0f);
    spectrum_.assign(bins_, {});
    mean_.assign(bins_, 0.0f);
    steadiness_.assign(bins_, 0.0f);
    pitch_.assign(bins_, 0.0f);
    advance_.assign(bins_, {});
    power_.assign(bins_, 0.0f);
    turn_.assign(bins_, {});
    groupMean_.assign(bins_, 0.0f);
    heardAlone_.assign(bins_, 0);
    tone_.assign(bins_, 0);
    amplitude_.assign(bins_, {});
    fittedAt_.assign(bins_, 0);
    oscillator_.assign(bins_, 0.0);
    previous_.assign(bins_, {});
    turns_.assign(block_, {});
    angles_.assign(bins_, 0.0f);
    angleAt_.assign(bins_, 0);
}

void SteadyTones::find(bool callSilent, std::span<const float> call, float reach, RealFft& fft) {
    for (size_t i = 0; i < time_.size(); ++i)
        time_[i] = history_[i] * window_[i];
    fft.forward(time_, spectrum_);
    ++analyses_;
    // The hop is the window: a bin's centre turns by k whole turns from one to the next, and
    // what is left of the turn is how far off its centre the tone lies. Four bins at a time as
    // the scalar loop computes them; a product the library's complex multiplication would
    // recover from infinities is left to it.
    const auto scalar = [this](size_t k) {
        power_[k] = std::norm(spectrum_[k]);
        turn_[k] = spectrum_[k] * std::conj(previous_[k]);
        mean_[k] += t_.meanRate * (power_[k] - mean_[k]);
    };
    const Float4 meanRate = splat4(t_.meanRate);
    size_t b = 0;
    for (; b + 4 <= bins_; b += 4) {
        const float* now = reinterpret_cast<const float*>(spectrum_.data() + b);
        const float* before = reinterpret_cast<const float*>(previous_.data() + b);
        const Float4 nl = load4(now), nh = load4(now + 4);
        const Float4 bl = load4(before), bh = load4(before + 4);
        const Float4 sr = __builtin_shufflevector(nl, nh, 0, 2, 4, 6);
        const Float4 si = __builtin_shufflevector(nl, nh, 1, 3, 5, 7);
        const Float4 pr = __builtin_shufflevector(bl, bh, 0, 2, 4, 6);
        const Float4 pi = -__builtin_shufflevector(bl, bh, 1, 3, 5, 7);
        const Float4 tr = sr * pr - si * pi;
        const Float4 ti = sr * pi + si * pr;
        const Mask4 lost = notANumber4(tr) & notANumber4(ti);
        if (lost[0] | lost[1] | lost[2] | lost[3]) {
            for (size_t j = b; j < b + 4; ++j)
                scalar(j);
            continue;
        }
        const Float4 power = sr * sr + si * si;
        store4(power_.data() + b, power);
        float* turn = reinterpret_cast<float*>(turn_.data() + b);
        store4(turn, __builtin_shufflevector(tr, ti, 0, 4, 1, 5));
        store4(turn + 4, __builtin_shufflevector(tr, ti, 2, 6, 3, 7));
        const Float4 mean = load4(mean_.data() + b);
        store4(mean_.data() + b, mean + meanRate * (power - mean));
    }
    for (; b < bins_; ++b)
        scalar(b);
    for (b = 0; b < bins_; ++b)
        advance_[b] += t_.pitchRate * (turn_[b] - advance_[b]);
    std::copy(spectrum_.begin(), spectrum_.end(), previous_.begin());
    // Bin k holds a tone in this block when the three bins around it keep their level and the
    // loudest of them its pitch: a tone between two bins may peak in either.
    for (size_t k = 1; k + 1 < bins_; ++k) {
        const float group = power_[k - 1] + power_[k] + power_[k + 1];
        size_t peak = k;
        if (power_[k - 1] > power_[peak]) peak = k - 1;
        if (power_[k + 1] > power_[peak]) peak = k + 1;
        const bool levelHeld = analyses_ > 1 && group > 0.0f &&
                               group * t_.levelHeld >= groupMean_[k] &&
                               group <= t_.levelHeld * groupMean_[k];
        // The pitch (an arc tangent) only where the level held, in this block and the last.
        bool held = false;
        if (levelHeld) {
            // Each bin's angle is asked for by up to three groups: it is found once.
            if (angleAt_[peak] != analyses_) {
                angles_[peak] = angle(turn_[peak]);
                angleAt_[peak] = analyses_;
            }
            const float at = float(peak) + angles_[peak] / (2.0f * std::numbers::pi_v<float>);
            held = std::fabs(at - pitch_[k]) < t_.pitchHeld;
            pitch_[k] = at;
        } else {
            pitch_[k] = -1.0f;
        }
        groupMean_[k] += t_.meanRate * (group - groupMean_[k]);
        steadiness_[k] = t_.steadyKeep * steadiness_[k] + (held ? 1.0f - t_.steadyKeep : 0.0f);
        // The echo of a tone the call plays is steady too: only a tone heard at its level while
        // the call is silent, or far louder than anything the call plays beside it could
        // echo, is the room's. A Hann window passes a quarter of a tone's power.
        if (callSilent) {
            heardAlone_[k] = held;
        } else if (held && !call.empty()) {
            const float played = reach * call[k - 1] + reach * call[k] + reach * call[k + 1];
            if (4.0f * groupMean_[k] > t_.louderThanEcho * played) heardAlone_[k] = true;
        }
        if (steadiness_[k] < t_.toneLost) heardAlone_[k] = false;
    }
    // One tone per peak of the mean power among steady bins; once a tone, it stays one until
    // its steadiness falls below t_.toneLost.
    count_ = 0;
    std::array<float, MAX_TONES> level{};
    std::array<float, MAX_TONES>& pitch = tonePitch_;
    for (size_t k = 1; k + 1 < bins_; ++k) {
        const bool peak = mean_[k] >= mean_[k - 1] && mean_[k] > mean_[k + 1];
        tone_[k] = peak && heardAlone_[k] &&
                   (steadiness_[k] > t_.tone || (tone_[k] && steadiness_[k] > t_.toneLost));
        if (!tone_[k] || !std::isfinite(mean_[k])) continue;
        const float power = mean_[k];
        size_t at = count_;
        if (count_ == MAX_TONES) {
            if (power <= level[MAX_TONES - 1]) continue;
            at = MAX_TONES - 1;
        } else {
            ++count_;
        }
        while (at > 0 && level[at - 1] < power) {
            level[at] = level[at - 1];
            pitch[at] = pitch[at - 1];
            toneBin_[at] = toneBin_[at - 1];
            --at;
        }
        level[at] = power;
        toneBin_[at] = k;
        pitch[at] = float(k) + std::arg(advance_[k]) / (2.0f * std::numbers::pi_v<float>);
    }
}

void SteadyTones::takeFindings(const SteadyTones& later) {
    mean_ = later.mean_;
    steadiness_ = later.steadiness_;
    pitch_ = later.pitch_;
    advance_ = later.advance_;
    tone_ = later.tone_;
    groupMean_ = later.groupMean_;
    heardAlone_ = later.heardAlone_;
    toneBin_ = later.toneBin_;
    tonePitch_ = later.tonePitch_;
    count_ = later.count_;
}

void SteadyTones::fit(std::span<const float> block, bool callSilent, std::span<const float> call,
                      float reach, std::span<float> tones, RealFft& fft) {
    std::fill(tones.begin(), tones.end(), 0.0f);
    if (!std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); })) return;
    std::copy(history_.begin() + static_cast<ptrdiff_t>(block_), history_.end(), history_.begin());
    std::copy(block.begin(), block.end(), history_.begin() + static_cast<ptrdiff_t>(block_));
    ++blocks_;
    // Every other block, over the two: tones hold for seconds, and the cost halves.
    if (blocks_ % 2 == 0) find(callSilent, call, reach, fft);
    // Least squares, one tone after another on what the ones before left (tones apart by more
    // than a few cycles per block hardly overlap), against an oscillator that runs on from
    // block to block. A block is too short to tell a tone from the echo beside it (its fit
    // would take in all within about 50 Hz), so what is taken out is the fit averaged over
    // about a quarter second: a steady tone, and nothing of the speech around it.
    std::copy(block.begin(), block.end(), time_.begin());
    for (size_t t = 0; t < count_; ++t) {
        // Bin k of the two-block transform turns k / (2 * block_) cycles a sample.
        const double w = std::numbers::pi * tonePitch_[t] / double(block_);
        const std::complex<double> turn(std::cos(w), std::sin(w));
        const size_t k = toneBin_[t];
        // The oscillator runs on at whatever pitch is measured now, so its phase never jumps.
        const std::complex<double> start = std::polar(1.0, oscillator_[k]);
        oscillator_[k] = std::fmod(oscillator_[k] + w * double(block_), 2.0 * std::numbers::pi);
        std::complex<double> z = start;
        double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
        for (size_t i = 0; i < block_; ++i) {
            turns_[i] = z;
            cc += z.real() * z.real();
            ss += z.imag() * z.imag();
            cs += z.real() * z.imag();
            xc += time_[i] * z.real();
            xs += time_[i] * z.imag();
            z *= turn;
        }
        const double det = cc * ss - cs * cs;
        if (!(std::fabs(det) > 1e-9 * cc * ss)) continue;
        const std::complex<double> heard((xc * ss - xs * cs) / det, -(xs * cc - xc * cs) / det);
        // A tone that starts or stops (a level that halves or doubles within a block) is
        // followed at once, or the change would stay in what the filter learns from.
        const double was = std::abs(amplitude_[k]);
        const double now = std::abs(heard);
        const bool jumped = now > t_.jump * was || was > t_.jump * now;
        amplitude_[k] = fittedAt_[k] + 1 == blocks_ && !jumped
                            ? amplitude_[k] + t_.amplitudeRate * (heard - amplitude_[k])
                            : heard;
        fittedAt_[k] = blocks_;
        for (size_t i = 0; i < block_; ++i) {
            const auto v = static_cast<float>((amplitude_[k] * turns_[i]).real());
            tones[i] += v;
            time_[i] -= v;
        }
    }
}

}  // namespace tern
