// The click that the test call application plays on request and the system tests look for: a
// Hann-windowed 3 kHz burst of 5 ms, short enough to place to the millisecond, high enough above
// the test tones to be told apart from them.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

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

}  // namespace tern::testing
