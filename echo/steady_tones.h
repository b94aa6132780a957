// Steady tones in the microphone (mains hum and its harmonics, a fan's whine): found by their
// unchanging level and pitch over a second or two, and fitted block by block so the echo
// canceller can tell them from the echo. Speech and noise never hold a pitch and a level that
// long; a tone louder than the echo would otherwise be most of the canceller's error, and what
// it learns from the call in the tone's bins would be the tone.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "echo/echo_tuning.h"
#include "platform/fft.h"

namespace tern {

// Not thread-safe: one caller at a time.
class SteadyTones {
  public:
    static constexpr size_t MAX_TONES = 8;

    explicit SteadyTones(size_t blockSamples, const EchoTuning::Tones& tuning = {});

    // Follows the tones with the next block of the microphone and writes into `tones` (as
    // long) the tones as they sound in it. All zero while none is found, and for a block that
    // is not a number. A tone counts only once it was heard where it cannot be the call's
    // echo: in a block where `callSilent` (no echo of the call can be heard), or far louder
    // than `call` (the call's power per bin of a plain two-block transform, none if unknown)
    // times `reach` (the most of it an echo can hold) could echo. `fft` transforms
    // 2 * blockSamples samples.
    void fit(std::span<const float> block, bool callSilent, std::span<const float> call,
             float reach, std::span<float> tones, RealFft& fft);

    // What `later`, a copy that went on, found (which bins hold tones, at what pitch and
    // level) becomes this one's; the fits, bound to the timeline, stay this one's.
    void takeFindings(const SteadyTones& later);

    // How many tones are followed now.
    size_t count() const { return count_; }

  private:
    // Follows the tones over the last two blocks.
    void find(bool callSilent, std::span<const float> call, float reach, RealFft& fft);

    EchoTuning::Tones t_;
    size_t block_;
    size_t bins_;
    std::vector<float> window_;   // a Hann window over two blocks
    std::vector<float> history_;  // the block before and this one
    std::vector<float> time_;     // scratch
    std::vector<std::complex<float>> spectrum_;
    std::vector<float> mean_;                   // each bin's power, averaged over about a second
    std::vector<float> steadiness_;             // the share of recent blocks a bin held its tone
    std::vector<float> pitch_;                  // each bin's measured frequency, in bins
    std::vector<std::complex<float>> advance_;  // each bin's turn per block, averaged
    std::vector<char> tone_;                    // whether a bin is a tone's
    std::vector<float> power_;                  // each bin's power in this block
    std::vector<std::complex<float>> turn_;     // and how far it turned since the last
    std::vector<float> groupMean_;              // the mean power of the three bins around each
    std::vector<char> heardAlone_;  // whether it held its tone when last the call was silent
    std::vector<std::complex<double>> amplitude_;  // a tone's averaged fit, by its bin
    std::vector<size_t> fittedAt_;    // the block a tone was last fitted in, by its bin
    std::vector<double> oscillator_;  // a tone's phase at the next block's start, by its bin
    std::array<size_t, MAX_TONES> toneBin_{};
    std::vector<std::complex<float>> previous_;  // the spectrum of the block before
    std::array<float, MAX_TONES> tonePitch_{};   // the tones followed now, in bins
    std::vector<float> angles_;  // scratch: each bin's angle of turn_, in analysis angleAt_
    std::vector<size_t> angleAt_;
    std::vector<std::complex<double>> turns_;  // scratch: a tone's oscillator, sample by sample
    size_t count_ = 0;
    size_t blocks_ = 0;
    size_t analyses_ = 0;
};

}  // namespace tern
