// The sums run in single precision in a fixed order so that figures match across builds.
#include "stream/levels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/constants.h"

namespace tern {

// Measures loudness as RMS over 100 ms windows and derives a gain from it. Both `levels` and
// LevelAccumulator reduce samples to one RMS per full window and pass these to `fromWindows`,
// which sorts them and picks the loud and quiet figures. `micGain` turns the figures into a factor
// of the kind `applyGain` multiplies by. Samples after the last full window count only when no
// window was filled at all.
float rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : samples)
        sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

namespace {

float percentile(const std::vector<float>& sorted, double p) {
    size_t m = sorted.size();
    // The index is truncated, not interpolated: of 10 windows, 0.9 picks index 9 and 0.2 picks
    // index 2. `sorted` must not be empty, or m - 1 would wrap round.
    auto i = static_cast<size_t>(static_cast<double>(m) * p);
    return sorted[std::min(m - 1, i)];
}

}  // namespace

namespace {

Levels fromWindows(std::vector<float> windowLevels) {
    // NaN windows would break the strict weak ordering that std::sort needs; they sort last.
    std::sort(windowLevels.begin(), windowLevels.end(), [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    return {percentile(windowLevels, 0.9), percentile(windowLevels, 0.2)};
}

constexpr size_t kWindow = static_cast<size_t>(OUT_RATE / 10);

}  // namespace

void LevelAccumulator::add(std::span<const float> samples) {
    for (float s : samples) {
        windowSum_ += s * s;
        ownSum_ += s * s;
        if (++inWindow_ == kWindow) endWindow();
    }
    count_ += samples.size();
}

void LevelAccumulator::add(std::span<const float> samples, std::span<const char> skip) {
    for (size_t i = 0; i < samples.size(); ++i) {
        const float square = samples[i] * samples[i];
        windowSum_ += square;
        if (skip[i]) {
            skipped_ = true;
        } else {
            ownSum_ += square;
        }
        if (++inWindow_ == kWindow) endWindow();
    }
    count_ += samples.size();
}

void LevelAccumulator::endWindow() {
    const float level = std::sqrt(windowSum_ / static_cast<float>(kWindow));
    windowLevels_.push_back(level);
    if (!skipped_) ownLevels_.push_back(level);
    windowSum_ = 0.0f;
    ownSum_ = 0.0f;
    skipped_ = false;
    inWindow_ = 0;
}

void LevelAccumulator::addZeros(size_t count) {
    static constexpr float kZeros[kWindow] = {};
    while (count > 0) {
        const size_t n = std::min(count, kWindow);
        add(std::span<const float>(kZeros, n));
        count -= n;
    }
}

Levels LevelAccumulator::result() const {
    if (count_ == 0) return {};
    if (windowLevels_.empty()) {
        // Shorter than one window: the whole block is the only window, the skipped samples
        // as silence.
        const float r = std::sqrt(ownSum_ / static_cast<float>(inWindow_));
        return {r, r};
    }
    // A percentile over all windows with the skipped ones as silence lands on that silence
    // when the speaker says only a word, and on the echo's residue beside it. The quiet figure
    // is the floor of everything added, so a steady sound that fills the skipped time still
    // shows as the steady floor it is.
    const float loud = ownLevels_.empty() ? 0.0f : fromWindows(ownLevels_).loud;
    return {loud, fromWindows(windowLevels_).quiet};
}

Levels levels(std::span<const float> samples) {
    const auto window = static_cast<size_t>(OUT_RATE / 10);
    const size_t n = samples.size();
    if (n == 0) return {};
    if (n < window) {
        float r = rms(samples);
        return {r, r};
    }
    std::vector<float> windowLevels;
    windowLevels.reserve(n / window);
    // A tail shorter than a window is left out: at 24 kHz, 5000 samples give two windows of 2400
    // and the last 200 are ignored.
    for (size_t start = 0; start + window <= n; start += window) {
        windowLevels.push_back(rms(samples.subspan(start, window)));
    }
    return fromWindows(std::move(windowLevels));
}

double dbfs(float x) {
    // The negated comparison also catches NaN, which x <= 0 would let through to the logarithm.
    if (!(x > 0.0f)) return -120.0;
    return std::max(20.0 * std::log10(static_cast<double>(x)), -120.0);
}

float micGain(const Levels& lv) {
    const bool aboveFloor = lv.loud > NOISE_FLOOR_RMS;
    const bool belowTarget = lv.loud < TARGET_SPEECH_RMS;
    const float dynamicFloor = lv.quiet * SPEECH_DYNAMIC;
    const bool speechLike = lv.loud >= dynamicFloor;
    // A NaN in either level makes one of the comparisons false, so the gain falls back to 1.0.
    if (!(aboveFloor && belowTarget && speechLike)) return 1.0f;
    return std::min(TARGET_SPEECH_RMS / lv.loud, MAX_GAIN);
}

float cancelledGain(const SpeakerLevels& lv) {
    return std::min(micGain(lv.speaker), micGain(lv.heard));
}

void applyGain(std::span<float> samples, float gain) {
    for (float& s : samples)
        s = std::clamp(s * gain, -0.99f, 0.99f);
}

}  // namespace tern
