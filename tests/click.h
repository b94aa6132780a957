// The click that the test call application plays on request and the system tests look for: a
// Hann-windowed 3 kHz burst of 5 ms, short enough to place to the millisecond, high enough above
// the test tones to be told apart from them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tern::testing {

inline constexpr double kClickHz = 3000.0;

// Frames in a click at `rate`.
inline int64_t clickLength(double rate) {
    return int64_t(rate / 200.0);
}

// Sample `k` of a click of amplitude 1 at `rate`, and of its quadrature partner (the same burst
// a quarter period on), which together find the click whatever phase an encoder leaves it in.
inline double clickSample(int64_t k, double rate, bool quadrature = false) {
    const int64_t length = clickLength(rate);
    if (k < 0 || k >= length) return 0.0;
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(k) / double(length));
    const double phase = 2.0 * std::numbers::pi * kClickHz * double(k) / rate;
    return window * (quadrature ? std::cos(phase) : std::sin(phase));
}

// Where a click begins in `audio` at `rate`, searched from `from` to `to` (sample indexes): the
// peak of the correlation with the click and its quadrature partner.
inline int64_t findClick(std::span<const float> audio, double rate, int64_t from, int64_t to) {
    const int64_t length = clickLength(rate);
    std::vector<double> click(static_cast<size_t>(length));
    std::vector<double> quadrature(click.size());
    for (int64_t k = 0; k < length; ++k) {
        click[size_t(k)] = clickSample(k, rate);
        quadrature[size_t(k)] = clickSample(k, rate, true);
    }
    double best = -1.0;
    int64_t at = -1;
    for (int64_t i = std::max<int64_t>(from, 0); i < to && i + length <= int64_t(audio.size());
         ++i) {
        double re = 0.0;
        double im = 0.0;
        for (int64_t k = 0; k < length; ++k) {
            re += audio[size_t(i + k)] * click[size_t(k)];
            im += audio[size_t(i + k)] * quadrature[size_t(k)];
        }
        if (re * re + im * im > best) {
            best = re * re + im * im;
            at = i;
        }
    }
    return at;
}

}  // namespace tern::testing
