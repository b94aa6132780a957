// The mono resampler: down-mix, bypass at 24 kHz, and one continuous stream across buffers.
#include "stream/mono_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "audio_test_util.h"

namespace tern {
namespace {

PcmBuffer interleavedBuffer(double rate, uint32_t channels, const std::vector<float>& frames) {
    PcmFormat f{rate, channels, true, SampleType::Float32};
    auto n = static_cast<uint32_t>(frames.size() / channels);
    PcmBuffer b(f, n);
    b.setFrameLength(n);
    std::copy(frames.begin(), frames.end(), b.mutableFloatChannelData(0));
    return b;
}

PcmBuffer planarBuffer(double rate, const std::vector<std::vector<float>>& planes) {
    PcmFormat f{rate, static_cast<uint32_t>(planes.size()), false, SampleType::Float32};
    auto n = static_cast<uint32_t>(planes[0].size());
    PcmBuffer b(f, n);
    b.setFrameLength(n);
    for (size_t c = 0; c < planes.size(); ++c) {
        std::copy(planes[c].begin(), planes[c].end(), b.mutableFloatChannelData(c));
    }
    return b;
}

// Catches buffers that cannot be read as float being converted anyway (or crashing).
TEST(MonoResampler, UnusableBuffersGiveNothing) {
    MonoResampler r;
    PcmBuffer empty(PcmFormat{48000, 2, true, SampleType::Float32}, 0);
    EXPECT_TRUE(r.convert(empty).empty());
    PcmBuffer ints(PcmFormat{48000, 1, false, SampleType::Int16}, 480);
    ints.setFrameLength(480);
    EXPECT_TRUE(r.convert(ints).empty());
    // No channels would divide the mean by zero.
    PcmBuffer none(PcmFormat{48000, 0, true, SampleType::Float32}, 480);
    none.setFrameLength(480);
    EXPECT_TRUE(r.convert(none).empty());
    PcmBuffer badRate(PcmFormat{0.0, 1, false, SampleType::Float32}, 480);
    badRate.setFrameLength(480);
    EXPECT_TRUE(r.convert(badRate).empty());
}

// Catches a converter in the path at 24 kHz (it would delay and alter the samples).
TEST(MonoResampler, MonoAtOutputRateComesBackUnchanged) {
    MonoResampler r;
    std::vector<float> in = testing::sine(480, 440, 24000, 0.5f);
    EXPECT_EQ(r.convert(planarBuffer(24000, {in})), in);
}

// Catches a down-mix that drops channels or does not divide by the channel count.
TEST(MonoResampler, DownMixIsTheMeanOfTheChannels) {
    MonoResampler r;
    std::vector<float> frames;
    for (int i = 0; i < 240; ++i) {
        frames.push_back(0.5f);
        frames.push_back(-0.5f);
    }
    std::vector<float> out = r.convert(interleavedBuffer(24000, 2, frames));
    ASSERT_EQ(out.size(), 240u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));

    std::vector<float> three = {0.3f, 0.6f, 0.9f};
    std::vector<float> mixed = r.convert(interleavedBuffer(24000, 3, three));
    ASSERT_EQ(mixed.size(), 1u);
    EXPECT_FLOAT_EQ(mixed[0], 0.6f);
}

// Catches huge or non-finite samples reaching the converter and the levels: they are bounded at
// 120 dB above full scale, NaN is silence, at the output rate and through the converter alike.
TEST(MonoResampler, HugeAndNonFiniteSamplesAreBounded) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> wild = {1e30f, -1e30f, inf, -inf, std::nanf(""), 0.25f, 1.5f, -3.0f};
    MonoResampler direct;
    EXPECT_EQ(direct.convert(planarBuffer(24000, {wild})),
              (std::vector<float>{1e6f, -1e6f, 1e6f, -1e6f, 0.0f, 0.25f, 1.5f, -3.0f}));
    std::vector<float> loud;
    for (int i = 0; i < 4800; ++i)
        loud.push_back(i % 2 ? 1e30f : -1e30f);
    MonoResampler converted;
    for (float s : converted.convert(planarBuffer(48000, {loud, loud}))) {
        ASSERT_TRUE(std::isfinite(s));
        ASSERT_LE(std::abs(s), 2e6f);
    }
}

// Catches planar data read as interleaved, or a mean that differs from one channel's level.
TEST(MonoResampler, IdenticalPlanarChannelsMatchOneChannel) {
    std::vector<float> ch = testing::sine(4800, 300, 48000, 0.4f);
    MonoResampler three;
    MonoResampler one;
    std::vector<float> a = three.convert(planarBuffer(48000, {ch, ch, ch}));
    std::vector<float> b = one.convert(planarBuffer(48000, {ch}));
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_NEAR(a[i], b[i], 1e-6f) << i;
}

// Catches output beyond the capacity bound, and a first buffer losing more than the latency.
TEST(MonoResampler, OneSecondOfStereoGivesAboutOneSecond) {
    MonoResampler r;
    std::vector<float> stereo(48000 * 2, 0.1f);
    std::vector<float> out = r.convert(interleavedBuffer(48000, 2, stereo));
    EXPECT_LE(out.size(), 24064u);
    EXPECT_GE(out.size(), 23900u);
}

struct ContinuityCase {
    double rate;
    uint32_t chunk;
};

class ResamplerContinuity : public ::testing::TestWithParam<ContinuityCase> {};

// Feeds an analytic sine in chunks and compares the joined output with the same sine at
// 24 kHz: catches flushing or re-creating the converter between buffers (a click or a hole at
// every join), dropped or duplicated samples, and a length that drifts from the rate ratio.
TEST_P(ResamplerContinuity, OutputsJoinIntoTheAnalyticSine) {
    const auto [rate, chunk] = GetParam();
    constexpr double hz = 440.0;
    const auto total = static_cast<size_t>(rate * 2);  // two seconds
    std::vector<float> in = testing::sine(total, hz, rate, 0.5f);
    MonoResampler r;
    std::vector<float> out;
    for (size_t at = 0; at < total; at += chunk) {
        const size_t n = std::min<size_t>(chunk, total - at);
        std::vector<float> piece(in.begin() + static_cast<ptrdiff_t>(at),
                                 in.begin() + static_cast<ptrdiff_t>(at + n));
        std::vector<float> got = r.convert(planarBuffer(rate, {piece}));
        EXPECT_LE(got.size(), static_cast<size_t>(24000.0 * n / rate + 64));
        out.insert(out.end(), got.begin(), got.end());
    }
    const double expected = 48000.0;
    EXPECT_LE(out.size(), expected + 1);
    EXPECT_GE(out.size(), expected - 64) << "more than the converter's latency is held back";

    std::vector<float> ideal = testing::sine(out.size(), hz, 24000, 0.5f);
    float worst = 0.0f;
    size_t worstAt = 0;
    for (size_t i = 64; i < out.size(); ++i) {
        float err = std::fabs(out[i] - ideal[i]);
        if (err > worst) {
            worst = err;
            worstAt = i;
        }
    }
    EXPECT_LT(worst, 0.005f) << "at output sample " << worstAt;
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerContinuity,
                         ::testing::Values(ContinuityCase{48000, 1024},
                                           ContinuityCase{48000, 48000}, ContinuityCase{48000, 37},
                                           ContinuityCase{44100, 441}, ContinuityCase{44100, 4096},
                                           ContinuityCase{16000, 160}, ContinuityCase{96000, 960},
                                           ContinuityCase{22050, 1000}),
                         [](const auto& param) {
                             return std::to_string(static_cast<int>(param.param.rate)) + "Hz_" +
                                    std::to_string(param.param.chunk);
                         });

// Catches a converter that is re-made (losing its state) by interleaved 24 kHz buffers, and
// one that keeps running at the old rate after the input rate changes.
TEST(MonoResampler, ConverterFollowsTheInputRate) {
    constexpr double hz = 440.0;
    MonoResampler r;
    std::vector<float> at48 = testing::sine(48000, hz, 48000, 0.5f);
    std::vector<float> joined;
    for (size_t at = 0; at < at48.size(); at += 4800) {
        std::vector<float> piece(at48.begin() + static_cast<ptrdiff_t>(at),
                                 at48.begin() + static_cast<ptrdiff_t>(at + 4800));
        std::vector<float> got = r.convert(planarBuffer(48000, {piece}));
        joined.insert(joined.end(), got.begin(), got.end());
        std::vector<float> bypass = r.convert(planarBuffer(24000, {std::vector<float>(240, 0.9f)}));
        EXPECT_EQ(bypass.size(), 240u);
    }
    std::vector<float> ideal = testing::sine(joined.size(), hz, 24000, 0.5f);
    for (size_t i = 64; i < joined.size(); ++i)
        ASSERT_NEAR(joined[i], ideal[i], 0.005f) << i;

    // Now at 44.1 kHz: the output must still be a 440 Hz sine at 24 kHz.
    std::vector<float> at441 = testing::sine(44100, hz, 44100, 0.5f);
    std::vector<float> out = r.convert(planarBuffer(44100, {at441}));
    ASSERT_GT(out.size(), 23000u);
    std::vector<float> ideal441 = testing::sine(out.size(), hz, 24000, 0.5f);
    for (size_t i = 64; i < out.size(); ++i)
        ASSERT_NEAR(out[i], ideal441[i], 0.005f) << i;
}

}  // namespace
}  // namespace tern
