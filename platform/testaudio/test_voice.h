// Speech-like test audio: syllables of a voiced source through two formant resonators, words and
// phrases with pauses between them, over a faint noise floor. The same voice renders the same
// samples every run.
#pragma once

#include <cstdint>

namespace tern::testaudio {

inline constexpr double kTestRate = 48000.0;

struct VoiceParams {
    float pitchHz = 120.0f;  // the voice's mean fundamental
    float level = 0.1f;      // RMS of its syllables
    float floor = 0.0002f;   // RMS of the noise between them (never exact zeros)
    uint32_t seed = 1;       // another seed, another sequence of syllables
};

class TestVoice {
  public:
    explicit TestVoice(const VoiceParams& params);
    // The next `frames` samples at 48 kHz. Real-time safe: no allocation, no lock.
    void render(float* out, uint32_t frames);

  private:
    void nextSyllable();
    float uniform();  // [0, 1)
    float noise();    // [-1, 1)

    VoiceParams params_;
    uint32_t rng_;
    // The syllable in progress: its length and position in samples, and whether it is voiced.
    uint32_t length_ = 0;
    uint32_t at_ = 0;
    bool voiced_ = false;
    uint32_t syllablesLeftInWord_ = 0;
    uint32_t wordsLeftInPhrase_ = 0;
    float pitchStart_ = 0.0f;
    float pitchEnd_ = 0.0f;
    float phase_ = 0.0f;
    // Two resonators (first and second formant): coefficients and state.
    float a1_[2]{};
    float a2_[2]{};
    float gain_[2]{};
    float y1_[2]{};
    float y2_[2]{};
};

}  // namespace tern::testaudio
