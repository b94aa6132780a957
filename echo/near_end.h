// The near end's own sound beside the echo: its stationary floor (room noise, a fan, mains hum),
// measured where no echo can be heard, and its steady tones, followed in what the kept filter
// leaves. Neither is echo: each bin's learning step counts only the share of its error beyond
// the floor (a noise-gated error), and where the floor or tones are a good share of what is
// heard, the decisions judge what lies beyond them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "echo/echo_tuning.h"
#include "echo/stationary_floor.h"
#include "echo/steady_tones.h"
#include "platform/fft.h"

namespace tern {

// One bin's share of a full learning step for an error of `errorPower` beside a floor of
// `floor` (powers): the square of the error's share beyond the floor, and `besideFloor` of that
// where the room's noise is a good share of what is heard (`noiseMatters`).
float floorStepShare(float errorPower, float floor, bool noiseMatters, float besideFloor);

// Not thread-safe: one caller at a time. `fft` transforms two blocks; it is borrowed for the
// call.
class NearEnd {
  public:
    NearEnd(size_t blockSamples, const EchoTuning& tuning);

    // A block where no echo can be heard: what the microphone holds is its floor and tones.
    // `callSilent`: nor could any echo be heard in the block before. `farPower` is the call's
    // power per bin and `reach` the most of it an echo may hold (EchoReturnBound).
    void hearWithoutEcho(std::span<const float> heard, bool callSilent,
                         std::span<const float> farPower, float reach, RealFft& fft);
    // Follows the steady tones in `heard` (what the kept filter left of a block where the echo
    // may be heard).
    void followTones(std::span<const float> heard, bool callSilent, std::span<const float> farPower,
                     float reach, RealFft& fft);
    // The microphone's energy in a block where the echo may be heard: whether the floor or the
    // tones are a good share of it follows.
    void weigh(double nearEnergy);

    // Whether the decisions judge beyond the floor and tones (judged()), and whether the
    // floor without the tones (the room's noise) is a good share of what is heard.
    bool floorMatters() const { return floorMatters_; }
    bool noiseMatters() const {
        return stationary_.total() * floorScale() > t_.floorMatters * nearMean_;
    }
    // The energy of `x` (one block) beyond the floor as heard, per bin, once the floor
    // matters; its plain energy before.
    double judged(std::span<const float> x, RealFft& fft);
    // `x` (one block) without the steady tones as they sound in this block.
    std::span<const float> lessTones(std::span<const float> x);
    // Each bin's step for `error` (one block): floorStepShare of its smoothed power, once the
    // floor is known (cut beside the room's noise only once the filter `learnt` the echo);
    // none before.
    std::span<const float> noiseShare(std::span<const float> error, bool learnt, RealFft& fft);

    // The floor without the tones per bin, on the scale of the spectrum of one block of error
    // zero-padded to two (as the filter transforms it); none before it is known.
    std::span<const float> floorOfError();

    size_t toneCount() const { return tones_.count(); }
    // The steady tones as they sound in the block last followed, and their energy.
    std::span<const float> tones() const { return tonesOut_; }
    double toneEnergy() const { return toneEnergy_; }
    // Whether the floor as heard, tones and all, is known yet.
    bool floorKnown() const { return heardFloor_.total() > 0.0; }

    // What `later`, a copy that went on, heard of the room becomes this one's: levels and
    // pitches, none of them bound to the timeline.
    void hearRoomFrom(const NearEnd& later);

  private:
    // The power per bin of `x` (one block) under hann_, into binPower_.
    void windowedPower(std::span<const float> x, RealFft& fft);
    // A block's windowed power per bin as its energy: the transform's bins hold size / 2
    // times it, and the window passes 3/8 of it.
    double floorScale() const { return 2.0 / double(2 * block_) * 8.0 / 3.0; }

    EchoTuning::NearEnd t_;
    size_t block_;
    size_t bins_;
    SteadyTones tones_;
    StationaryFloor stationary_;  // the floor where no echo is heard, tones apart
    StationaryFloor heardFloor_;  // and as heard, with them
    std::vector<float> tonesOut_;
    double toneEnergy_ = 0.0;
    double nearMean_ = 0.0;  // the microphone's mean energy per block with echo
    bool floorMatters_ = false;
    float errorRate_;                // of the noise-gated error's smoothing
    float besideFloor_;              // the step's share beside a floor that counts
    std::vector<float> errorPower_;  // the learning copy's windowed error power, smoothed
    std::vector<float> share_;       // noiseShare()'s result
    std::vector<float> errorFloor_;  // floorOfError()'s result

    // Scratch, sized once.
    std::vector<float> hann_;
    std::vector<float> binPower_;
    std::vector<float> freed_;
    std::vector<float> binShare_;  // judged()'s, per bin
    std::vector<float> windowed_;
    // The windowed block last transformed, then zeros; binPower_ holds its power.
    std::vector<float> time_;
    std::vector<std::complex<float>> spectrum_;
};

}  // namespace tern
