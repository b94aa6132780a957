// The real FFT behind the echo canceller: which sizes it takes, a delayed impulse's spectrum,
// and the inverse undoing the forward transform.
#include "platform/fft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace tern {
namespace {

// Catches a size that is not a power of two from 16 on being accepted (the canceller would
// read past its blocks).
TEST(RealFft, RefusesSizesItCannotTransform) {
    for (size_t size : {0u, 1u, 8u, 12u, 15u, 24u, 1000u})
        EXPECT_EQ(makeRealFft(size), nullptr) << size;
}

class RealFftSizes : public ::testing::TestWithParam<size_t> {};

// Catches a wrong sign or scale of the forward transform (an impulse delayed by d has bins
// e^(-2 pi i k d / n)) and an inverse that does not undo it.
TEST_P(RealFftSizes, TransformsAndUndoesItself) {
    const size_t n = GetParam();
    auto fft = makeRealFft(n);
    ASSERT_NE(fft, nullptr);
    EXPECT_EQ(fft->size(), n);
    std::vector<float> x(n, 0.0f);
    const size_t delay = 3;
    x[delay] = 1.0f;
    std::vector<std::complex<float>> bins(n / 2 + 1);
    fft->forward(x, bins);
    for (size_t k = 0; k < bins.size(); ++k) {
        const double phase = -2.0 * std::numbers::pi * double(k * delay) / double(n);
        EXPECT_NEAR(bins[k].real(), std::cos(phase), 1e-5) << k;
        EXPECT_NEAR(bins[k].imag(), std::sin(phase), 1e-5) << k;
    }

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (float& v : x)
        v = noise(rng);
    fft->forward(x, bins);
    std::vector<float> back(n);
    fft->inverse(bins, back);
    for (size_t i = 0; i < n; ++i)
        EXPECT_NEAR(back[i], x[i], 1e-5) << i;
}

// Catches a wrong stage, twiddle or split of the half-length transform (each size has its own mix
// of radix-4 and radix-2 stages and vector paths): a random signal's spectrum against the
// definition, in double precision, and the inverse of a spectrum that is not a real signal's
// at 0 and n / 2 taking only its real parts there.
TEST_P(RealFftSizes, MatchesTheDefinition) {
    const size_t n = GetParam();
    auto fft = makeRealFft(n);
    ASSERT_NE(fft, nullptr);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float& v : x)
        v = noise(rng);
    std::vector<std::complex<float>> bins(n / 2 + 1);
    fft->forward(x, bins);
    // Rounding grows with the number of stages: well within this for a float transform.
    const double tolerance = 1e-6 * std::sqrt(double(n)) * std::log2(double(n));
    double worst = 0.0;
    for (size_t k = 0; k < bins.size(); ++k) {
        std::complex<double> sum = 0.0;
        for (size_t i = 0; i < n; ++i)
            sum += double(x[i]) *
                   std::polar(1.0, -2.0 * std::numbers::pi * double(k * i % n) / double(n));
        worst = std::max(worst, std::abs(sum - std::complex<double>(bins[k])));
    }
    EXPECT_LT(worst, tolerance);

    bins.front().imag(5.0f);
    bins.back().imag(-3.0f);
    std::vector<float> back(n);
    fft->inverse(bins, back);
    for (size_t i = 0; i < n; ++i)
        EXPECT_NEAR(back[i], x[i], 1e-5) << i;
}

INSTANTIATE_TEST_SUITE_P(RealFft, RealFftSizes, ::testing::Values(16, 32, 64, 128, 512, 2048),
                         [](const auto& param) { return "Size" + std::to_string(param.param); });

}  // namespace
}  // namespace tern
