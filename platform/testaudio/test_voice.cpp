// A cheap speech model: an impulse train at a gliding pitch (or noise for an unvoiced syllable)
// shaped by two resonators whose frequencies change per syllable, under a smooth envelope.
#include "platform/testaudio/test_voice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tern::testaudio {

namespace {

// Scale the resonators' output so that a syllable of level 1 has an RMS of about 1.
constexpr float kVoicedScale = 9.6f;
constexpr float kUnvoicedScale = 1.65f;
constexpr uint32_t kEdge = 960;  // 20 ms rise and fall of each syllable

}  // namespace

TestVoice::TestVoice(const VoiceParams& params)
    : params_(params), rng_(params.seed * 2654435761u + 1u) {
    nextSyllable();
}

float TestVoice::uniform() {
    // xorshift32: the same sequence for the same seed, on every machine.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return float(rng_ >> 8) / float(1u << 24);
}

float TestVoice::noise() {
    return 2.0f * uniform() - 1.0f;
}

void TestVoice::nextSyllable() {
    at_ = 0;
    if (syllablesLeftInWord_ == 0) {
        if (wordsLeftInPhrase_ == 0) {
            wordsLeftInPhrase_ = 2 + uint32_t(uniform() * 4.0f);
            // A pause between phrases: the quiet parts that make the voice speech, not a hum.
            length_ = uint32_t(kTestRate * (0.5 + 0.6 * uniform()));
        } else {
            length_ = uint32_t(kTestRate * (0.12 + 0.15 * uniform()));
        }
        --wordsLeftInPhrase_;
        syllablesLeftInWord_ = 1 + uint32_t(uniform() * 4.0f);
        voiced_ = false;
        pitchStart_ = pitchEnd_ = 0.0f;
        return;
    }
    --syllablesLeftInWord_;
    voiced_ = uniform() > 0.15f;
    length_ = uint32_t(kTestRate * (voiced_ ? 0.12 + 0.16 * uniform() : 0.05 + 0.05 * uniform()));
    pitchStart_ = params_.pitchHz * (0.85f + 0.3f * uniform());
    pitchEnd_ = pitchStart_ * (0.85f + 0.25f * uniform());
    const float formants[2] = {300.0f + 500.0f * uniform(), 900.0f + 1400.0f * uniform()};
    const float bandwidths[2] = {90.0f, 130.0f};
    for (int i = 0; i < 2; ++i) {
        const float r = std::exp(-std::numbers::pi_v<float> * bandwidths[i] / float(kTestRate));
        const float w = 2.0f * std::numbers::pi_v<float> * formants[i] / float(kTestRate);
        a1_[i] = 2.0f * r * std::cos(w);
        a2_[i] = -r * r;
        // Unity-ish gain at the resonance, so that both formants weigh alike.
        gain_[i] = (1.0f - r) * std::sqrt(1.0f - 2.0f * r * std::cos(2.0f * w) + r * r);
    }
}

void TestVoice::render(float* out, uint32_t frames) {
    for (uint32_t n = 0; n < frames; ++n) {
        if (at_ >= length_) nextSyllable();
        float sample = 0.0f;
        if (pitchStart_ > 0.0f) {
            const float t = float(at_) / float(length_);
            float excitation = 0.0f;
            if (voiced_) {
                phase_ += (pitchStart_ + (pitchEnd_ - pitchStart_) * t) / float(kTestRate);
                if (phase_ >= 1.0f) {
                    phase_ -= 1.0f;
                    excitation = kVoicedScale * std::sqrt(float(kTestRate) / pitchStart_);
                }
            } else {
                excitation = kUnvoicedScale * noise();
            }
            float formantSum = 0.0f;
            for (int i = 0; i < 2; ++i) {
                const float y = gain_[i] * excitation + a1_[i] * y1_[i] + a2_[i] * y2_[i];
                y2_[i] = y1_[i];
                y1_[i] = y;
                formantSum += y;
            }
            const uint32_t fromEdge = std::min(at_, length_ - 1 - at_);
            float envelope = 1.0f;
            if (fromEdge < kEdge) {
                const float s =
                    std::sin(0.5f * std::numbers::pi_v<float> * float(fromEdge) / kEdge);
                envelope = s * s;
            }
            sample = params_.level * envelope * formantSum;
        }
        out[n] = std::clamp(sample + params_.floor * 1.7320508f * noise(), -1.0f, 1.0f);
        ++at_;
    }
}

}  // namespace tern::testaudio
