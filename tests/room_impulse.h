// A room between a loudspeaker and a microphone, as an impulse response, for the echo tests and
// the echo benchmark: both must hear the same kind of room.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <iterator>
#include <numbers>
#include <random>
#include <vector>

#include "platform/fft.h"

namespace tern::testing {

// The impulse response at `rate`: the direct sound (1.0) after `delayMs`, five early
// reflections spread over 20 ms times `earlySpread`, then exponentially decaying noise that
// carries as much energy as the direct sound and falls 60 dB in `rt60` seconds, all through a
// small loudspeaker's band (one-pole high-pass at 200 Hz and low-pass at 6 kHz).
inline std::vector<float> roomImpulse(double rate, double delayMs, double rt60, unsigned seed,
                                      double earlySpread = 1.0) {
    const auto delay = static_cast<size_t>(delayMs * rate / 1000.0);
    const auto tail = static_cast<size_t>(rt60 * rate);
    std::vector<double> h(delay + tail + 1, 0.0);
    h[delay] = 1.0;
    const double earlyMs[] = {2.9, 5.3, 8.1, 13.7, 19.2};
    const double earlyGain[] = {0.6, -0.45, 0.35, 0.3, -0.2};
    for (size_t k = 0; k < std::size(earlyMs); ++k)
        h[delay + static_cast<size_t>(earlyMs[k] * earlySpread * rate / 1000.0)] += earlyGain[k];
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double amplitude = std::sqrt(13.8 / (rt60 * rate));
    for (auto i = static_cast<size_t>(0.005 * rate); i < tail; ++i)
        h[delay + i] += amplitude * gauss(rng) * std::exp(-6.91 * double(i) / rate / rt60);
    const double hp = std::exp(-2.0 * std::numbers::pi * 200.0 / rate);
    const double lp = std::exp(-2.0 * std::numbers::pi * 6000.0 / rate);
    double prevIn = 0.0, high = 0.0, low = 0.0;
    std::vector<float> out(h.size());
    for (size_t i = 0; i < h.size(); ++i) {
        high = hp * (high + h[i] - prevIn);
        prevIn = h[i];
        low = (1.0 - lp) * high + lp * low;
        out[i] = float(low);
    }
    return out;
}

// `x` heard through the impulse response `h`, cut to x's length (overlap-add).
inline std::vector<float> convolved(const std::vector<float>& x, const std::vector<float>& h) {
    size_t size = 1;
    while (size < 4 * h.size())
        size *= 2;
    const size_t hop = size - h.size() + 1;
    auto fft = makeRealFft(size);
    std::vector<float> time(size, 0.0f);
    std::vector<std::complex<float>> hs(size / 2 + 1), xs(size / 2 + 1);
    std::copy(h.begin(), h.end(), time.begin());
    fft->forward(time, hs);
    std::vector<float> out(x.size() + size, 0.0f);
    for (size_t at = 0; at < x.size(); at += hop) {
        std::fill(time.begin(), time.end(), 0.0f);
        const size_t n = std::min(hop, x.size() - at);
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(at), n, time.begin());
        fft->forward(time, xs);
        for (size_t k = 0; k < xs.size(); ++k)
            xs[k] *= hs[k];
        fft->inverse(xs, time);
        for (size_t i = 0; i < size; ++i)
            out[at + i] += time[i];
    }
    out.resize(x.size());
    return out;
}

}  // namespace tern::testing
