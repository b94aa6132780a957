// Level arithmetic: RMS order and precision, window picks, dBFS floor, gain boundaries.
#include "stream/levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "base/constants.h"

namespace tern {
namespace {

// Every window of 2400 samples holds the constant +-level, so its RMS is exactly `level`.
std::vector<float> windowsAt(const std::vector<float>& windowLevels, size_t tail = 0) {
    std::vector<float> s;
    for (float lv : windowLevels) {
        for (int i = 0; i < 2400; ++i)
            s.push_back(i % 2 ? -lv : lv);
    }
    for (size_t i = 0; i < tail; ++i)
        s.push_back(0.9f);
    return s;
}

// Catches a double-precision accumulator or a reordered sum: 1e8 + 1 is 1e8 in float.
TEST(Rms, SumsSquaresInSinglePrecisionInOrder) {
    EXPECT_EQ(rms({}), 0.0f);
    std::vector<float> block = {1e4f, 1.0f};
    EXPECT_EQ(rms(block), std::sqrt(1e8f / 2.0f));
    std::vector<float> pair = {3.0f, -4.0f};
    EXPECT_FLOAT_EQ(rms(pair), std::sqrt(12.5f));
}

struct DbfsCase {
    const char* name;
    float x;
    double expected;
};

class DbfsTest : public ::testing::TestWithParam<DbfsCase> {};

// Catches a missing floor (log10 of 0, negatives, NaN, tiny levels).
TEST_P(DbfsTest, ConvertsWithFloor) {
    // 0.1 has no exact float: the result sits within 1e-6 dB of the decimal value.
    EXPECT_NEAR(dbfs(GetParam().x), GetParam().expected, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, DbfsTest,
    ::testing::Values(DbfsCase{"FullScale", 1.0f, 0.0}, DbfsCase{"Tenth", 0.1f, -20.0},
                      DbfsCase{"Millionth", 1e-6f, -120.0}, DbfsCase{"BelowFloor", 1e-7f, -120.0},
                      DbfsCase{"Zero", 0.0f, -120.0}, DbfsCase{"Negative", -0.5f, -120.0},
                      DbfsCase{"NaN", std::numeric_limits<float>::quiet_NaN(), -120.0}),
    [](const auto& param) { return std::string(param.param.name); });

struct LevelsCase {
    const char* name;
    std::vector<float> windowLevels;
    size_t tail;
    float loud;
    float quiet;
};

class LevelsTest : public ::testing::TestWithParam<LevelsCase> {};

// Catches wrong percentile indices, an included partial window and unsorted picks.
TEST_P(LevelsTest, PicksPercentilesOfWholeWindows) {
    const auto& c = GetParam();
    Levels lv = levels(windowsAt(c.windowLevels, c.tail));
    // A 2400-term single-precision sum drifts by about 1e-5 relative.
    EXPECT_NEAR(lv.loud, c.loud, c.loud * 1e-4f);
    EXPECT_NEAR(lv.quiet, c.quiet, c.quiet * 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, LevelsTest,
    ::testing::Values(LevelsCase{"OneWindow", {0.3f}, 0, 0.3f, 0.3f},
                      LevelsCase{"ThreeWindows", {0.2f, 0.1f, 0.3f}, 0, 0.3f, 0.1f},
                      // One second: loud is the largest window, quiet the third smallest.
                      LevelsCase{
                          "OneSecond",
                          {0.07f, 0.01f, 0.09f, 0.02f, 0.05f, 0.03f, 0.1f, 0.04f, 0.06f, 0.08f},
                          0,
                          0.1f,
                          0.03f},
                      // The trailing 2399 loud samples form no window and must not count.
                      LevelsCase{"PartialWindowIgnored", {0.01f, 0.02f}, 2399, 0.02f, 0.01f}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches a block shorter than a window being dropped instead of measured whole.
TEST(Levels, ShortBlocksUseTheirWholeRms) {
    EXPECT_EQ(levels({}).loud, 0.0f);
    EXPECT_EQ(levels({}).quiet, 0.0f);
    std::vector<float> shortBlock(2399, 0.25f);
    Levels lv = levels(shortBlock);
    EXPECT_EQ(lv.loud, rms(shortBlock));
    EXPECT_EQ(lv.quiet, rms(shortBlock));
    EXPECT_EQ(micGain(lv), 1.0f);
}

// Catches a crash or garbage picks when a window is NaN (sorting NaN is undefined otherwise).
TEST(Levels, NanWindowDoesNotDisturbTheOthers) {
    std::vector<float> s = windowsAt({0.01f, 0.02f, 0.03f, 0.04f, 0.05f});
    s[10] = std::numeric_limits<float>::quiet_NaN();
    Levels lv = levels(s);
    EXPECT_NEAR(lv.quiet, 0.03f, 1e-5f);  // index 1 of [0.02 .. 0.05, NaN]
    EXPECT_EQ(micGain(lv), 1.0f);
}

struct GainCase {
    const char* name;
    float loud;
    float quiet;
    float gain;
};

class MicGainTest : public ::testing::TestWithParam<GainCase> {};

// Catches strict/non-strict mix-ups at each of the three conditions, and a missing cap.
TEST_P(MicGainTest, AppliesOnlyInsideTheConditions) {
    const auto& c = GetParam();
    EXPECT_FLOAT_EQ(micGain({c.loud, c.quiet}), c.gain);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, MicGainTest,
    ::testing::Values(GainCase{"Silent", 0.0f, 0.0f, 1.0f},
                      GainCase{"AtNoiseFloor", NOISE_FLOOR_RMS, 0.0f, 1.0f},
                      GainCase{"JustAboveFloorCapped", 0.000301f, 0.0f, MAX_GAIN},
                      GainCase{"AtTarget", TARGET_SPEECH_RMS, 0.0f, 1.0f},
                      GainCase{"LouderThanTarget", 0.2f, 0.0f, 1.0f},
                      GainCase{"DynamicExactlyFour", 0.01f, 0.0025f, TARGET_SPEECH_RMS / 0.01f},
                      GainCase{"DynamicBelowFour", 0.01f, 0.0026f, 1.0f},
                      GainCase{"SpeechLike", 0.01f, 0.001f, TARGET_SPEECH_RMS / 0.01f},
                      GainCase{"BelowCapLevel", 0.001f, 0.0f, MAX_GAIN},
                      GainCase{"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches gain on a steady tone (no speech dynamics) and a missing gain on a bursty one.
TEST(MicGain, SteadyToneKeepsUnityBurstsGetTheCap) {
    std::vector<float> steady = testing::sine(24000 * 4, 220, 24000, 0.004f * std::sqrt(2.0f));
    Levels lv = levels(steady);
    EXPECT_NEAR(lv.loud, 0.004f, 0.0002f);
    EXPECT_NEAR(lv.quiet, 0.004f, 0.0002f);
    EXPECT_EQ(micGain(lv), 1.0f);

    std::vector<float> burst = testing::sine(24000 * 4, 220, 24000, 0.001f * std::sqrt(2.0f));
    for (size_t i = 0; i < burst.size(); ++i) {
        if (i % 24000 >= 12000) burst[i] = 0.0f;
    }
    lv = levels(burst);
    EXPECT_NEAR(lv.loud, 0.001f, 0.00005f);
    EXPECT_EQ(lv.quiet, 0.0f);
    EXPECT_EQ(micGain(lv), MAX_GAIN);
}

// Skipped samples (the echo's blocks) are silence to the loud figure but stay in the quiet one:
// as silence there too, a steady hum between them looked like speech and was lifted. The
// figures do not depend on the split.
TEST(LevelAccumulator, SkippedSamplesStayInTheFloor) {
    std::vector<float> hum = testing::sine(24000 * 4, 150, 24000, 0.004f * std::sqrt(2.0f));
    std::vector<char> skip(hum.size(), 0);
    for (size_t i = 0; i < hum.size(); ++i) {
        // Every other half second is the echo's, louder.
        if (i % 24000 < 12000) {
            skip[i] = 1;
            hum[i] *= 20.0f;
        }
    }
    for (const size_t split : {size_t(1), size_t(517), hum.size()}) {
        LevelAccumulator acc;
        for (size_t at = 0; at < hum.size(); at += split) {
            const size_t n = std::min(split, hum.size() - at);
            acc.add(std::span<const float>(hum.data() + at, n),
                    std::span<const char>(skip.data() + at, n));
        }
        const Levels lv = acc.result();
        EXPECT_NEAR(lv.loud, 0.004f, 0.0002f) << split;
        EXPECT_NEAR(lv.quiet, 0.004f, 0.0002f) << split;
        EXPECT_EQ(micGain(lv), 1.0f) << split;
    }
    LevelAccumulator all;
    all.add(hum, std::vector<char>(hum.size(), 1));
    EXPECT_EQ(all.result().loud, 0.0f);
    EXPECT_EQ(micGain(all.result()), 1.0f);
}

// A word among the echo's windows: with the skipped windows as silence the loud figure landed
// on that silence (or on the residue beside the word), not on the speaker's own level. A window
// that holds any skipped sample is left out of it, though its samples stay in the floor.
TEST(LevelAccumulator, TheLoudFigureIsTheSpeakersOwnHoweverLittleTheyTalk) {
    // 100 windows: 3 of a word at 0.01, the rest the echo's residue at 0.002, given to the echo
    // alone except for 5 windows of residue beside the word and one window half skipped.
    std::vector<float> levelsOf(100, 0.002f);
    std::vector<char> skippedWindow(100, 1);
    for (size_t w = 40; w < 43; ++w) {
        levelsOf[w] = 0.01f;
        skippedWindow[w] = 0;
    }
    for (size_t w = 43; w < 48; ++w)
        skippedWindow[w] = 0;
    std::vector<float> samples = windowsAt(levelsOf);
    std::vector<char> skip(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        skip[i] = skippedWindow[i / 2400];
    // Window 60 is loud, and half of it the echo's.
    for (size_t i = 60 * 2400; i < 61 * 2400; ++i) {
        samples[i] *= 20.0f;
        skip[i] = i < 60 * 2400 + 1200;
    }
    LevelAccumulator acc;
    acc.add(samples, skip);
    const Levels lv = acc.result();
    EXPECT_NEAR(lv.loud, 0.01f, 1e-6f);
    EXPECT_NEAR(lv.quiet, 0.002f, 1e-6f);
    EXPECT_FLOAT_EQ(micGain(lv), TARGET_SPEECH_RMS / lv.loud);
}

struct SpeakerGainCase {
    const char* name;
    Levels speaker;
    Levels heard;
    float gain;
};

class SpeakerGainTest : public ::testing::TestWithParam<SpeakerGainCase> {};

// Catches a cancelled segment lifted above what the microphone as heard gets (a quiet speaker
// beside a loud echo, a steady echo that is no speech), or lifted when its speaker part is not.
TEST_P(SpeakerGainTest, NeverAboveTheGainOfTheMicrophoneAsHeard) {
    const auto& c = GetParam();
    EXPECT_FLOAT_EQ(cancelledGain(SpeakerLevels{c.speaker, c.heard}), c.gain);
    EXPECT_LE(cancelledGain(SpeakerLevels{c.speaker, c.heard}), micGain(c.heard));
}

INSTANTIATE_TEST_SUITE_P(
    Levels, SpeakerGainTest,
    ::testing::Values(
        // The echo made the heard microphone louder: the speaker's own level lifts less.
        SpeakerGainCase{"SpeakerLiftsLess", {0.01f, 0.0001f}, {0.003f, 0.0001f}, 6.0f},
        // A quiet speaker beside a louder echo: no more than the heard microphone gets.
        SpeakerGainCase{"HeardLiftsLess", {0.002f, 0.0001f}, {0.02f, 0.0001f}, 3.0f},
        // An echo that talks all along is no speech to the gain: the heard one gets none.
        SpeakerGainCase{"HeardSteady", {0.002f, 0.0001f}, {0.02f, 0.01f}, 1.0f},
        SpeakerGainCase{"SpeakerSilent", {0.0f, 0.0001f}, {0.003f, 0.0001f}, 1.0f},
        SpeakerGainCase{"SpeakerAtTarget", {TARGET_SPEECH_RMS, 0.0f}, {0.003f, 0.0f}, 1.0f},
        SpeakerGainCase{"BothCapped", {0.0005f, 0.0f}, {0.0008f, 0.0f}, MAX_GAIN}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches a gain that is not clamped, or clamped to the wrong bound.
TEST(ApplyGain, ScalesAndClamps) {
    std::vector<float> s = {0.2f, -0.05f, -0.5f, 0.0f};
    applyGain(s, 6.0f);
    EXPECT_FLOAT_EQ(s[0], 0.99f);
    EXPECT_FLOAT_EQ(s[1], -0.3f);
    EXPECT_FLOAT_EQ(s[2], -0.99f);
    EXPECT_EQ(s[3], 0.0f);
}

}  // namespace
}  // namespace tern
