// The far end of a test call and its echo in a room, for the test call application and the echo
// tests: a speech-like comb of tones that talks and pauses on a fixed schedule, and what a
// microphone hears of it after a delay, some loss and a few reflections. Every sample is a
// function of its index on the audio graph's clock, so programs playing at the same graph time
// produce the same signal without talking to each other.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace tern::testing {

// Tones of the comb, in Hz: multiples of 10, so that each fills whole cycles of a 100 ms window,
// none within 300 Hz of the 1000 Hz local tone nor on one of its harmonics.
inline constexpr std::array<int64_t, 10> kSpeechHz = {350,  550,  1350, 1550, 1750,
                                                      2150, 2350, 2550, 2850, 3150};
// Amplitude of each tone: the comb while talking is 0.13 RMS (-17.5 dBFS).
inline constexpr double kSpeechToneAmplitude = 0.06;

// Talk and pause lengths in ms, alternating (talk first), repeating. Each lies in 150..600 ms.
inline constexpr std::array<int64_t, 24> kSpeechScheduleMs = {
    420, 180, 560, 250, 310, 470, 600, 160, 230, 390, 510, 200,
    170, 580, 340, 260, 450, 150, 290, 530, 600, 220, 380, 300};

inline constexpr int64_t speechPeriodMs() {
    int64_t sum = 0;
    for (int64_t ms : kSpeechScheduleMs)
        sum += ms;
    return sum;
}

// Envelope of the far end at graph sample `n` of a clock at `rate` (a whole number of samples per
// ms): 1 while talking, 0 in a pause, with 10 ms raised-cosine edges inside each talk.
inline double speechEnvelope(int64_t n, int64_t rate) {
    const int64_t perMs = rate / 1000;
    const int64_t period = speechPeriodMs() * perMs;
    int64_t at = n % period;
    if (at < 0) at += period;
    const int64_t ramp = 10 * perMs;
    for (size_t i = 0; i < kSpeechScheduleMs.size(); ++i) {
        const int64_t length = kSpeechScheduleMs[i] * perMs;
        if (at < length) {
            if (i % 2 == 1) return 0.0;
            const int64_t edge = std::min(at, length - 1 - at);
            if (edge >= ramp) return 1.0;
            return 0.5 - 0.5 * std::cos(std::numbers::pi * double(edge) / double(ramp));
        }
        at -= length;
    }
    return 0.0;
}

// Whether the far end talks at graph sample `n`, edges included.
inline bool speechTalking(int64_t n, int64_t rate) {
    return speechEnvelope(n, rate) > 0.0;
}

// Sample `n` of the far end at `rate`. Each tone's phase is taken modulo a whole cycle in integer
// arithmetic, so a graph clock of days in samples loses no precision; the fixed phases keep the
// comb's peaks low.
inline double speechSample(int64_t n, int64_t rate) {
    const double envelope = speechEnvelope(n, rate);
    if (envelope == 0.0) return 0.0;
    double sum = 0.0;
    for (size_t k = 0; k < kSpeechHz.size(); ++k) {
        int64_t cycle = (kSpeechHz[k] * (n % rate)) % rate;
        if (cycle < 0) cycle += rate;
        const double phase = std::numbers::pi * double(k * k) / double(kSpeechHz.size());
        sum += std::sin(2.0 * std::numbers::pi * double(cycle) / double(rate) + phase);
    }
    return envelope * kSpeechToneAmplitude * sum;
}

// What a microphone hears of the far end played in a small room: the sound `delayMs` late and
// `lossDb` down, two weaker reflections 7 and 13 ms after it, and the high frequencies damped (a
// one-pole low-pass at 2.5 kHz). Samples are asked for in order; the low-pass carries its state.
class RoomEcho {
  public:
    RoomEcho(int64_t rate, double delayMs, double lossDb)
        : rate_(rate),
          delay_(int64_t(std::llround(delayMs * double(rate) / 1000.0))),
          gain_(std::pow(10.0, -lossDb / 20.0)),
          pole_(std::exp(-2.0 * std::numbers::pi * 2500.0 / double(rate))) {}

    // The echo heard at graph sample `n`.
    double next(int64_t n) {
        const int64_t perMs = rate_ / 1000;
        const int64_t direct = n - delay_;
        const double heard = speechSample(direct, rate_) +
                             0.5 * speechSample(direct - 7 * perMs, rate_) +
                             0.3 * speechSample(direct - 13 * perMs, rate_);
        state_ = (1.0 - pole_) * gain_ * heard + pole_ * state_;
        return state_;
    }

  private:
    int64_t rate_;
    int64_t delay_;
    double gain_;
    double pole_;
    double state_ = 0.0;
};

// The local speaker of the echo tests: listens for the first 6 s after being told to start,
// then talks two seconds of every three, over the far end's words and between them.
inline bool localTalking(int64_t sinceStart, int64_t rate) {
    if (sinceStart < 6 * rate) return false;
    return (sinceStart / rate) % 3 != 0;
}

}  // namespace tern::testing
