// The echo canceller's blocks one at a time, each on a table of the cases its decisions turn
// on: the filter against known paths, the span's placement on parts' energies, the pair's
// take-over and backtracking on error figures, the detector, divergence and lock-up, the
// echo-return bound and the near end's floor.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "echo/delay_estimator.h"
#include "echo/divergence.h"
#include "echo/double_talk.h"
#include "echo/echo_return_bound.h"
#include "echo/echo_tuning.h"
#include "echo/energy.h"
#include "echo/filter_pair.h"
#include "echo/loudspeaker.h"
#include "echo/near_end.h"
#include "echo/partitioned_filter.h"
#include "echo/span_placement.h"
#include "platform/fft.h"
#include "tests/room_impulse.h"

namespace tern {
namespace {

const EchoTuning kTuning;
constexpr size_t kBlock = 512;

std::vector<float> whiteNoise(size_t n, unsigned seed, double rms) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, rms);
    std::vector<float> out(n);
    for (float& v : out)
        v = float(white(rng));
    return out;
}

// A path of a few taps from `delay` samples on.
std::vector<float> heardThrough(const std::vector<float>& x, size_t delay) {
    const double taps[] = {0.5, -0.3, 0.2, 0.1};
    std::vector<float> y(x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t k = 0; k < std::size(taps); ++k)
            if (i >= delay + k) y[i] += float(taps[k] * x[i - delay - k]);
    return y;
}

struct Learning {
    double leftDb;  // what the filter leaves of the echo over its last second
    PartitionedFilter filter;
    FilterTaps taps;
};

// The filter learns the echo that `delay` samples of path give, its span first moved on by
// `spanDelay` parts.
Learning learn(size_t delay, size_t spanDelay, double seconds = 6.0) {
    const auto n = static_cast<size_t>(seconds * 24000) / kBlock * kBlock;
    const std::vector<float> far = whiteNoise(n, 1, 0.1);
    const std::vector<float> mic = heardThrough(far, delay);
    PartitionedFilter filter(kTuning.filter, kTuning.span);
    filter.place(spanDelay, filter.partitions());
    FilterTaps taps = filter.zeroTaps();
    std::vector<float> estimate(kBlock), error(kBlock);
    double heard = 0.0, left = 0.0;
    for (size_t at = 0; at < n; at += kBlock) {
        filter.pushFar({far.data() + at, kBlock});
        filter.followFarPower();
        filter.estimate(taps, estimate);
        for (size_t i = 0; i < kBlock; ++i)
            error[i] = mic[at + i] - estimate[i];
        if (at + 24000 >= n) {
            heard += energy({mic.data() + at, kBlock});
            left += energy(error);
        }
        filter.adapt(taps, error, {}, {});
    }
    return {10.0 * std::log10(left / heard), filter, std::move(taps)};
}

struct FilterCase {
    const char* name;
    size_t delaySamples;
    size_t spanDelayParts;
    bool learns;
};

class PartitionedFilterPaths : public ::testing::TestWithParam<FilterCase> {};

// A filter that misplaces the parts against the far blocks, wraps a part's taps around its
// block, or steps the wrong way does not converge on a plain path; one that learns beyond its
// span makes up echoes.
TEST_P(PartitionedFilterPaths, LearnsWhatItsSpanCoversAndNothingElse) {
    const FilterCase& c = GetParam();
    const Learning l = learn(c.delaySamples, c.spanDelayParts);
    if (c.learns) {
        EXPECT_LT(l.leftDb, -30.0) << c.name;
    } else {
        EXPECT_GT(l.leftDb, -1.0) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Delays, PartitionedFilterPaths,
                         ::testing::Values(FilterCase{"direct", 0, 0, true},
                                           FilterCase{"withinABlock", 300, 0, true},
                                           FilterCase{"acrossParts", 2000, 0, true},
                                           FilterCase{"lastPart", 12 * kBlock - 8, 0, true},
                                           FilterCase{"pastTheSpan", 12 * kBlock + 600, 0, false},
                                           FilterCase{"spanMovedThere", 12 * kBlock + 600, 6, true},
                                           FilterCase{"spanMovedPast", 600, 6, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A far end of noise shaped as speech is: full below 3 kHz, `highDb` (negative) above 6 kHz.
std::vector<float> twoBands(size_t n, unsigned seed, double highDb) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    auto fft = makeRealFft(n);
    std::vector<std::complex<float>> spectrum(n / 2 + 1);
    const double high = std::pow(10.0, highDb / 20.0);
    for (size_t k = 1; k < spectrum.size(); ++k) {
        const double hz = 24000.0 * double(k) / double(n);
        const double gain = hz < 3000.0 ? 1.0 : hz > 6000.0 ? high : 0.0;
        spectrum[k] = {float(gain * white(rng)), float(gain * white(rng))};
    }
    std::vector<float> x(n);
    fft->inverse(spectrum, x);
    const double rms = std::sqrt(energy(x) / double(n));
    for (float& v : x)
        v = float(v * 0.1 / rms);
    return x;
}

struct BandCase {
    const char* name;
    double highDb;      // the far end above 6 kHz against below 3 kHz
    double noiseRms;    // the microphone's own white noise
    bool floorKnown;    // the filter is given the microphone's floor
    double lowAtMost;   // dB of the echo left below 3 kHz over the last second
    double highAtMost;  // and above 6 kHz
};

class PartitionedFilterBands : public ::testing::TestWithParam<BandCase> {};

// Each bin must learn at its own level: a step normalised by the mean over all bins leaves the
// weak high band of speech to learn a hundred times slower than the low one. And where the echo
// sinks under the microphone's floor, a step regularised only by the far end's power follows
// the noise and adds more than the echo it removes.
TEST_P(PartitionedFilterBands, LearnsEachBandAtItsOwnLevelAndNotBelowTheFloor) {
    const BandCase& c = GetParam();
    const size_t n = size_t{1} << 17;  // 5.5 s
    const std::vector<float> far = twoBands(n, 5, c.highDb);
    const std::vector<float> echo = heardThrough(far, 100);
    const std::vector<float> noise = whiteNoise(n, 6, c.noiseRms);
    // The white noise's power per bin in the spectrum of an error block.
    const std::vector<float> floor(kBlock + 1, float(double(kBlock) * c.noiseRms * c.noiseRms));
    PartitionedFilter filter(kTuning.filter, kTuning.span);
    FilterTaps taps = filter.zeroTaps();
    auto bands = makeRealFft(kBlock);
    std::vector<float> estimate(kBlock), error(kBlock), windowed(kBlock);
    std::vector<std::complex<float>> spectrum(kBlock / 2 + 1);
    double echoLow = 0, echoHigh = 0, leftLow = 0, leftHigh = 0;
    auto addBands = [&](const float* x, double& low, double& high) {
        for (size_t i = 0; i < kBlock; ++i) {
            const double hann = std::sin(std::numbers::pi * (double(i) + 0.5) / kBlock);
            windowed[i] = float(x[i] * hann * hann);
        }
        bands->forward(windowed, spectrum);
        for (size_t k = 0; k < spectrum.size(); ++k) {
            const double hz = 24000.0 * double(k) / double(kBlock);
            if (hz < 2800.0) low += std::norm(spectrum[k]);
            if (hz > 6200.0) high += std::norm(spectrum[k]);
        }
    };
    for (size_t at = 0; at + kBlock <= n; at += kBlock) {
        filter.pushFar({far.data() + at, kBlock});
        filter.followFarPower();
        filter.estimate(taps, estimate);
        std::vector<float> left(kBlock);
        for (size_t i = 0; i < kBlock; ++i) {
            left[i] = echo[at + i] - estimate[i];
            error[i] = left[i] + noise[at + i];
        }
        if (at + 24000 >= n) {
            addBands(echo.data() + at, echoLow, echoHigh);
            addBands(left.data(), leftLow, leftHigh);
        }
        filter.adapt(taps, error, {}, {},
                     c.floorKnown ? std::span<const float>(floor) : std::span<const float>(), 1.0f);
    }
    const double low = 10.0 * std::log10(leftLow / echoLow);
    const double high = 10.0 * std::log10(leftHigh / echoHigh);
    EXPECT_LT(low, c.lowAtMost) << c.name;
    EXPECT_LT(high, c.highAtMost) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Bands, PartitionedFilterBands,
    ::testing::Values(BandCase{"flat", 0.0, 0.0, false, -30.0, -30.0},
                      BandCase{"highBand30DbDown", -30.0, 0.0, false, -30.0, -30.0},
                      BandCase{"highBand40DbDown", -40.0, 0.0, false, -30.0, -20.0},
                      // The high band's echo 20 dB under the floor, the low band's 20 dB over it:
                      // what the high band learns must not add to it.
                      BandCase{"highBandUnderTheFloor", -40.0, 0.0125, true, -15.0, 1.0}),
    [](const auto& p) { return std::string(p.param.name); });

// Moving the span by whole parts must leave the echo the filter makes as it was (but for what
// the empty parts it drops held), or a learnt filter would lose the echo each time the span
// follows it.
TEST(PartitionedFilter, MovingTheSpanKeepsTheEstimate) {
    Learning l = learn(3000, 0);
    std::vector<float> before(kBlock), after(kBlock);
    l.filter.estimate(l.taps, before);
    auto changeDb = [&] {
        l.filter.estimate(l.taps, after);
        double diff = 0.0;
        for (size_t i = 0; i < kBlock; ++i)
            diff += double(after[i] - before[i]) * (after[i] - before[i]);
        return 10.0 * std::log10(diff / energy(before));
    };
    FilterTaps* all[] = {&l.taps};
    for (const size_t by : {1, 3}) {
        l.filter.moveOn(by, all);
        EXPECT_EQ(l.filter.delay(), by);
        EXPECT_LT(changeDb(), -40.0) << "moved on by " << by;
        l.filter.moveBack(by, all);
        EXPECT_EQ(l.filter.delay(), 0u);
        EXPECT_LT(changeDb(), -40.0) << "moved back by " << by;
    }
    l.filter.grow(2, all);
    EXPECT_EQ(l.filter.partitions(), kTuning.filter.partitions + 2);
    EXPECT_LT(changeDb(), -40.0) << "grown";
    // Moved on past the echo, the filter no longer makes it.
    l.filter.moveOn(7, all);
    EXPECT_GT(changeDb(), -1.0) << "moved past the echo";
}

struct PlacementCase {
    const char* name;
    std::vector<double> held;
    size_t delay;
    SpanMove move;
};

class SpanPlacement : public ::testing::TestWithParam<PlacementCase> {};

// A span that moves on over parts holding echo cuts it off; one that never moves leaves a late
// echo past its end; one that never moves back misses a path that came earlier.
TEST_P(SpanPlacement, PutsTheEchoOnePartAfterTheStart) {
    const PlacementCase& c = GetParam();
    EXPECT_EQ(placeSpan(c.held, c.delay, kTuning.span), c.move) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SpanPlacement,
    ::testing::Values(PlacementCase{"emptyFilter", std::vector<double>(12, 0.0), 0, {}},
                      PlacementCase{"echoInTheSecondPart", {0.001, 1, 0.5, 0.2, 0, 0}, 0, {}},
                      PlacementCase{"fourEmptyParts", {0, 0.001, 0.01, 0.014, 1, 0.3}, 0, {3, 0}},
                      PlacementCase{"nearTheMostDelay", {0, 0, 0, 0, 0, 1}, 44, {2, 0}},
                      PlacementCase{"atTheMostDelay", {0, 0, 0, 0, 0, 1}, 46, {}},
                      PlacementCase{"echoEarlier", {1, 0.5, 0.2}, 3, {0, 1}},
                      PlacementCase{"echoEarlierAtTheStart", {1, 0.5, 0.2}, 0, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// A room's tail that goes on past the span must lengthen it; a short one, a filter of tones
// spread in no order, or a span at its longest must not.
TEST(SpanPlacement, GrowsOnlyForARoomsTailThatGoesOnPastTheSpan) {
    auto decaying = [](double dbPerPart, size_t parts) {
        std::vector<double> held(parts);
        for (size_t p = 0; p < parts; ++p)
            held[p] = std::pow(10.0, -dbPerPart * double(p) / 10.0);
        return held;
    };
    std::vector<double> ragged = decaying(1.0, 12);
    for (size_t p = 0; p < ragged.size(); p += 2)
        ragged[p] *= 10.0;
    const struct {
        const char* name;
        std::vector<double> held;
        size_t maxPartitions;
        bool grows;
    } cases[] = {
        {"slowTail", decaying(1.5, 12), 20, true},
        {"fastTail", decaying(8.0, 12), 20, false},
        {"ragged", ragged, 20, false},
        {"atTheLongest", decaying(1.5, 12), 13, false},
        {"tooShortToFit", decaying(1.5, 4), 20, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tailGoesOn(c.held, c.maxPartitions, kTuning.span), c.grows) << c.name;
}

// The pair's taps are told apart by their first value.
FilterTaps taps(float mark) {
    return {std::vector<float>(4, mark), std::vector<float>(4, 0.0f)};
}

struct PairStep {
    double kept, adapting, near;
    bool local = false;
    double previous = 0.0;
    double keptEnergy = 0.0, adaptingEnergy = 0.0;  // as heard, the floor's noise in both
};

// Blocks beside a floor that makes most of both errors: what each filter leaves beyond it
// looks alike, while as heard the learning one leaves `gain` less, give or take `flutter`.
std::vector<PairStep> besideNoise(double gain, double flutter) {
    std::vector<PairStep> steps;
    for (int b = 0; b < 20; ++b) {
        const double g = gain + (b % 2 == 0 ? flutter : -flutter);
        steps.push_back({5.0, 4.9, 100.0, false, 0.0, 60.0 + g, 60.0});
    }
    return steps;
}

struct PairCase {
    const char* name;
    std::vector<PairStep> steps;
    float keptMark;  // whose taps are kept after them: 1 the kept filter's, 2 the learning one's
    bool learnt;
};

class FilterPairChoices : public ::testing::TestWithParam<PairCase> {};

// A learning copy that takes over while the local speaker talks, or without clearly leaving
// less; one that never gives way to a much better kept filter, also beside a noise floor that
// hides how much better it is; a take-over that is never undone when the new filter turns out
// worse.
TEST_P(FilterPairChoices, TakesOverOnlyWhenClearlyBetterAndBacktracks) {
    const PairCase& c = GetParam();
    FilterPair pair(taps(0.0f), kTuning.pair);
    pair.adopt(taps(1.0f), {1.0, 1.0, 100.0, 0.0});
    pair.adapting() = taps(2.0f);
    for (const PairStep& s : c.steps) {
        if (!s.local)
            pair.hearEchoAlone(s.kept, s.adapting, s.near, 0.0, s.keptEnergy, s.adaptingEnergy);
        if (!s.local && pair.lostPath()) {
            pair.reset();
            break;
        }
        pair.choose(s.local, s.previous);
    }
    EXPECT_EQ(pair.kept().re[0], c.keptMark) << c.name;
    EXPECT_EQ(pair.learnt(), c.learnt) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, FilterPairChoices,
    ::testing::Values(
        PairCase{"learningClearlyBetter", {{1.0, 0.1, 100.0}}, 2.0f, true},
        PairCase{"learningBarelyBetter", {{1.0, 0.9, 100.0}}, 1.0f, true},
        PairCase{"localSpeakerTalks", {{1.0, 0.1, 100.0, true}}, 1.0f, true},
        // Much worse: it starts again from the kept filter, so what takes over next is that.
        PairCase{"learningMuchWorse", {{1.0, 60.0, 100.0}, {1.0, 0.1, 100.0}}, 1.0f, true},
        // The new one leaves far more than the one it replaced did: that one comes back.
        PairCase{
            "takeOverUndone", {{1.0, 0.1, 100.0}, {30.0, 30.0, 100.0, false, 0.1}}, 1.0f, true},
        PairCase{"takeOverKept", {{1.0, 0.1, 100.0}, {0.1, 0.1, 100.0, false, 0.5}}, 2.0f, true},
        // More left than heard by both: the path was lost.
        PairCase{"pathLost", {{200.0, 200.0, 10.0}}, 0.0f, false},
        // Beside a noise floor the ratio of the errors beyond it cannot tell the filters apart,
        // but a gain that stands well above its own flutter does; one within it does not.
        PairCase{"surelyBetterBesideNoise", besideNoise(1.0, 0.2), 2.0f, true},
        PairCase{"gainWithinFlutter", besideNoise(1.0, 4.0), 1.0f, true}),
    [](const auto& p) { return std::string(p.param.name); });

// The learnt flag must wait for 10 dB removed, beside a steady tone that is in both.
TEST(FilterPair, KnowsTheEchoOnceItRemovesTenDecibelsBesideTheTones) {
    const struct {
        const char* name;
        double kept, near, tone;
        bool removes;
    } cases[] = {
        {"twelveDb", 6.3, 100.0, 0.0, true},
        {"eightDb", 16.0, 100.0, 0.0, false},
        {"toneInBoth", 54.0, 100.0, 50.0, true},
        {"toneIsAll", 100.0, 100.0, 100.0, false},
    };
    for (const auto& c : cases) {
        FilterPair pair(taps(0.0f), kTuning.pair);
        pair.hearEchoAlone(c.kept, c.kept, c.near, c.tone);
        EXPECT_EQ(pair.removesEcho(), c.removes) << c.name;
    }
}

struct TalkCase {
    const char* name;
    DoubleTalkBlock block;
    bool local;
    bool onsetOnly;
};

DoubleTalkBlock talk(double near, double keptEcho, bool learnt, double likeness = 0.0,
                     double farRecent = 1.0) {
    DoubleTalkBlock b;
    b.near = near;
    b.keptEcho = keptEcho;
    b.likeness = likeness;
    b.farRecent = farRecent;
    b.learnt = learnt;
    for (size_t q = 0; q < DoubleTalkBlock::QUARTERS; ++q) {
        b.nearQuarter[q] = near / 4.0;
        b.echoQuarter[q] = keptEcho / 4.0;
    }
    return b;
}

DoubleTalkBlock onset() {
    DoubleTalkBlock b = talk(1.0, 0.8, true);
    b.nearQuarter = {0.1, 0.1, 0.1, 0.7};
    b.echoQuarter = {0.2, 0.2, 0.2, 0.2};
    return b;
}

class DoubleTalk : public ::testing::TestWithParam<TalkCase> {};

// A detector that gives the echo to the local speaker never learns; one that gives the local
// speaker to the echo teaches the filter their voice.
TEST_P(DoubleTalk, GivesEachBlockToTheEchoOrTheLocalSpeaker) {
    const TalkCase& c = GetParam();
    DoubleTalkDetector detector(kTuning.doubleTalk);
    EXPECT_EQ(detector.localSpeaks(c.block), c.local) << c.name;
    EXPECT_EQ(detector.onsetOnly(), c.onsetOnly) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, DoubleTalk,
    ::testing::Values(TalkCase{"unlearntBelowTheCall", talk(0.5, 0.0, false), false, false},
                      TalkCase{"unlearntOverTheCall", talk(3.0, 0.0, false), true, false},
                      TalkCase{"learntEchoAlone", talk(1.1, 1.0, true), false, false},
                      TalkCase{"learntOverTheEcho", talk(3.0, 1.0, true), true, false},
                      TalkCase{"loudButLikeTheEcho", talk(3.0, 1.0, true, 0.9), false, false},
                      TalkCase{"wordsStartInTheLastQuarter", onset(), true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Words trail off below the detector: the blocks after them count as the local speaker's, but
// an onset alone holds nothing after it.
TEST(DoubleTalk, HoldsAfterWordsButNotAfterAnOnset) {
    DoubleTalkDetector detector(kTuning.doubleTalk);
    EXPECT_TRUE(detector.localSpeaks(talk(3.0, 0.0, false)));
    for (size_t i = 0; i < kTuning.doubleTalk.holdBlocks; ++i)
        EXPECT_TRUE(detector.localSpeaks(talk(0.1, 0.0, false))) << i;
    EXPECT_FALSE(detector.localSpeaks(talk(0.1, 0.0, false)));
    EXPECT_TRUE(detector.localSpeaks(onset()));
    EXPECT_FALSE(detector.localSpeaks(talk(0.1, 0.1, true)));
}

// A watch that lets a filter go on making the microphone louder writes made-up echo into the
// file; one that gives up on a filter for one loud block throws a good path away.
TEST(Divergence, GivesUpOnAFilterThatMakesMostBlocksLouder) {
    const struct {
        const char* name;
        size_t louderEvery;  // one block in this many is louder than heard (0: none)
        size_t blocks;
        bool diverges;
    } cases[] = {
        {"never", 0, 200, false},
        {"everyBlock", 1, 200, true},
        {"everyBlockBriefly", 1, 40, false},
        {"everyOther", 2, 400, false},
    };
    for (const auto& c : cases) {
        DivergenceWatch watch(kTuning.divergence);
        bool diverged = false;
        for (size_t b = 0; b < c.blocks && !diverged; ++b) {
            const bool louder = c.louderEvery > 0 && b % c.louderEvery == 0;
            diverged = watch.diverged(louder ? 1.5 : 0.5, 1.0);
        }
        EXPECT_EQ(diverged, c.diverges) << c.name;
    }
}

// A detector that gives every block to the local speaker for seconds has locked up, unless
// the filter still removes the echo; onsets alone never count.
TEST(Divergence, ALockedUpDetectorUnlearnsAFilterThatNoLongerRemovesTheEcho) {
    const struct {
        const char* name;
        bool onsetOnly;
        bool removesEcho;
        size_t blocks;
        bool lockedUp;
    } cases[] = {
        {"tenSecondsAllLocal", false, false, 470, true},
        {"fiveSecondsAllLocal", false, false, 235, false},
        {"stillRemovesTheEcho", false, true, 600, false},
        {"onsetsOnly", true, false, 600, false},
    };
    for (const auto& c : cases) {
        DivergenceWatch watch(kTuning.divergence);
        bool locked = false;
        for (size_t b = 0; b < c.blocks && !locked; ++b)
            locked = watch.lockedUp(true, c.onsetOnly, true, c.removesEcho);
        EXPECT_EQ(locked, c.lockedUp) << c.name;
    }
    DivergenceWatch watch(kTuning.divergence);
    EXPECT_TRUE(watch.madeUp(1.3, 1.0, false));
    EXPECT_FALSE(watch.madeUp(1.3, 1.0, true));
    EXPECT_TRUE(watch.madeUp(std::nan(""), 1.0, true));
}

// Where no echo reaches the microphone, a filter's estimate is of an echo that is not there, and
// taking it out adds its own energy: such a result must never be used, while an estimate of the
// echo (even one at twice its level) must be.
TEST(Divergence, UsesAResultOnlyWhileTheFilterExplainsTheMicrophone) {
    const struct {
        const char* name;
        double echo, estimateGain;  // the echo's energy per block, the estimate's gain on it
        double unrelated;           // the energy of an estimate of nothing the microphone holds
        bool used;
    } cases[] = {
        {"theEcho", 1.0, 1.0, 0.0, true},
        {"twiceTheEchosLevel", 1.0, 1.9, 0.0, true},
        {"anEchoThatIsNotThere", 0.0, 0.0, 0.01, false},
        {"mostlyWrong", 0.1, 1.0, 0.5, false},
        {"nothingToTakeOut", 0.0, 0.0, 0.0, true},
    };
    for (const auto& c : cases) {
        DivergenceWatch watch(kTuning.divergence);
        bool used = false;
        for (int b = 0; b < 20; ++b) {
            // Taking out g e + u from e + n leaves (1 - g) e - u + n.
            const double g = c.estimateGain;
            const double removed = c.echo - (1.0 - g) * (1.0 - g) * c.echo - c.unrelated;
            used = watch.explains(removed, g * g * c.echo + c.unrelated);
        }
        EXPECT_EQ(used, c.used) << c.name;
        EXPECT_EQ(watch.explained(), c.used) << c.name;
    }
}

// A bound above the call lets the echo pass for the room's tone; one that ignores a
// microphone set low lets a hum beside it pass for echo.
TEST(EchoReturnBound, IsAFewTimesTheSmallerShareAndNeverMoreThanTheCall) {
    const struct {
        const char* name;
        double echoShare;  // of the call's energy, 0: never learnt
        double micShare;
        double reach;
    } cases[] = {
        {"unknown", 0.0, 0.0, 1.0},
        {"loudMicrophone", 0.0, 2.0, 1.0},
        {"quietMicrophone", 0.0, 0.01, 0.04},
        {"learntPath", 0.02, 0.1, 0.08},
    };
    for (const auto& c : cases) {
        EchoReturnBound bound(kTuning.echoReturn);
        if (c.micShare > 0.0)
            for (int b = 0; b < 500; ++b)
                bound.addMicrophone(c.micShare, 1.0);
        if (c.echoShare > 0.0)
            for (int b = 0; b < 500; ++b)
                bound.addEcho(c.echoShare, 1.0);
        EXPECT_NEAR(bound.reach(), c.reach, 1e-9) << c.name;
    }
}

// A step that stays full beside a floor that counts holds the filter at the floor's level (the
// share beyond it flutters with the noise); one that is cut where the floor does not count
// slows the clean rooms; one that moves at or below the floor follows the noise.
TEST(NearEnd, StepsBySquaredShareBeyondTheFloorAndLessBesideOneThatCounts) {
    const float cut = kTuning.filter.besideFloor;
    ASSERT_GT(cut, 0.0f);
    ASSERT_LT(cut, 1.0f);
    const struct {
        const char* name;
        float error, floor;
        bool noiseMatters;
        float share;
    } cases[] = {
        {"belowTheFloor", 0.5f, 1.0f, false, 0.0f},
        {"belowTheFloorThatCounts", 0.5f, 1.0f, true, 0.0f},
        {"atTheFloor", 1.0f, 1.0f, true, 0.0f},
        {"twiceTheFloor", 2.0f, 1.0f, false, 0.25f},
        {"twiceTheFloorThatCounts", 2.0f, 1.0f, true, 0.25f * cut},
        {"farAboveTheFloor", 100.0f, 1.0f, false, 0.99f * 0.99f},
        {"farAboveTheFloorThatCounts", 100.0f, 1.0f, true, 0.99f * 0.99f * cut},
        {"noFloor", 1.0f, 0.0f, false, 1.0f},
        {"nothingHeard", 0.0f, 0.0f, false, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(floorStepShare(c.error, c.floor, c.noiseMatters, cut), c.share, 1e-6f)
            << c.name;
}

// Drives tried where the figures cannot tell them apart (steady tones not yet known, a room's
// noise) give a loudspeaker that plays linearly a curve it does not have; drives tried again
// once chosen, or beside a linear filter that removes the echo, cost the trials for nothing.
TEST(Loudspeaker, TriesDrivesOnlyWhereTheFiguresCanTellThem) {
    const EchoTuning::Loudspeaker& t = kTuning.loudspeaker;
    const struct {
        const char* name;
        DriveTrial trial;
        bool tries;
    } cases[] = {
        {"firstTry", {}, true},
        {"firstTryFloorKnown", {.floorKnown = true}, true},
        {"alreadyChosen", {.chosen = true}, false},
        {"triedEnough", {.trials = t.driveTrials}, false},
        {"linearEnough", {.linearEnough = true}, false},
        {"tonesBeforeTheFloor", {.tones = 2}, false},
        {"tonesBesideAKnownFloor", {.floorKnown = true, .tones = 2}, true},
        {"besideTheRoomsNoise", {.floorKnown = true, .noiseMatters = true}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(triesDrives(c.trial, t), c.tries) << c.name;
}

// The floor as the decisions use it: an error that is only the room's noise must not move the
// filter and must judge as nothing; one well above it must count fully (beside a floor that
// counts, the step's cut share of it).
TEST(NearEnd, JudgesAndStepsBeyondTheFloorItMeasured) {
    PartitionedFilter filter(kTuning.filter, kTuning.span);
    NearEnd near(kBlock, kTuning);
    const std::vector<float> silence(kBlock + 1, 0.0f);
    const std::vector<float> noise = whiteNoise(200 * kBlock, 4, 0.003);
    for (size_t b = 0; b < 150; ++b)
        near.hearWithoutEcho({noise.data() + b * kBlock, kBlock}, true, silence, 1.0f,
                             filter.transform());
    ASSERT_TRUE(near.floorKnown());
    // The filter regularises its step by the floor on the scale of an error block's spectrum:
    // white noise holds its power per sample times the block's samples in each bin (the
    // lowest of smoothed power, bias-corrected, lands within a dB or two).
    double floorMean = 0.0;
    for (const float f : near.floorOfError())
        floorMean += f;
    floorMean /= double(kBlock + 1);
    EXPECT_NEAR(10.0 * std::log10(floorMean / (double(kBlock) * 0.003 * 0.003)), 0.0, 2.0);
    const struct {
        const char* name;
        double gain;  // of the room's noise in the block
        double beyondAtMost, beyondAtLeast;
        float shareAtMost, shareAtLeast;
    } cases[] = {
        // A block of the floor itself lies above it in about half its bins, by chance.
        {"theFloor", 1.0, 0.7, 0.0, 0.4f, 0.0f},
        // Half of it beyond the floor: a quarter of a step, so that a filter nearly done
        // learning beside noise stops following it.
        {"twiceTheFloor", std::sqrt(2.0), 1.0, 0.3, 0.35f, 0.1f},
        {"tenTimesTheFloor", 10.0, 1.0, 0.95, 1.0f, 0.8f},
    };
    for (const auto& c : cases) {
        near.weigh(1e-6);  // the floor is a good share of what the microphone holds
        ASSERT_TRUE(near.floorMatters());
        ASSERT_TRUE(near.noiseMatters());
        std::vector<float> block(noise.begin() + 160 * kBlock, noise.begin() + 161 * kBlock);
        for (float& v : block)
            v = float(v * c.gain);
        const double beyond = near.judged(block, filter.transform()) / energy(block);
        EXPECT_LE(beyond, c.beyondAtMost) << c.name;
        EXPECT_GE(beyond, c.beyondAtLeast) << c.name;
        NearEnd fresh = near;
        std::span<const float> share;
        for (size_t b = 0; b < 10; ++b)
            share = fresh.noiseShare(block, true, filter.transform());
        double mean = 0.0;
        for (const float s : share)
            mean += s;
        mean /= double(share.size());
        EXPECT_LE(mean, c.shareAtMost * kTuning.filter.besideFloor) << c.name;
        EXPECT_GE(mean, c.shareAtLeast * kTuning.filter.besideFloor) << c.name;
    }
}

// Syllables of noise: 80 to 300 ms on, 40 to 250 ms off, as a talker's onsets come.
std::vector<float> syllables(size_t n, unsigned seed, double rms) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, rms);
    std::uniform_int_distribution<size_t> on(1920, 7200), off(960, 6000);
    std::vector<float> out(n, 0.0f);
    for (size_t at = 0; at < n;) {
        const size_t end = std::min(n, at + on(rng));
        for (; at < end; ++at)
            out[at] = float(white(rng));
        at += off(rng);
    }
    return out;
}

struct DelayCase {
    const char* name;
    double delayMs;  // of the echo; negative: none reaches the microphone
    double echoGain;
    double localRms;  // a local talker of their own
    bool found;
    double withinSeconds = 5.0;  // the samples ahead the cut learns from
};

class DelayEstimation : public ::testing::TestWithParam<DelayCase> {};

// An estimator that misses a late echo leaves it past the span; one that hears a delay where
// no echo reaches the microphone, or in the local talker's own words, moves the span away from
// where an echo would come.
TEST_P(DelayEstimation, FindsTheEchoAnywhereWithinASecondAndNothingWhereThereIsNone) {
    const DelayCase& c = GetParam();
    const size_t n = 12 * 24000;
    const std::vector<float> far = syllables(n, 1, 0.05);
    const std::vector<float> local = syllables(n, 2, c.localRms);
    std::vector<float> mic = whiteNoise(n, 3, 1e-4);
    if (c.delayMs >= 0.0) {
        const std::vector<float> echo =
            testing::convolved(far, testing::roomImpulse(24000.0, c.delayMs, 0.4, 5));
        for (size_t i = 0; i < n; ++i)
            mic[i] += float(c.echoGain * echo[i]);
    }
    for (size_t i = 0; i < n; ++i)
        mic[i] += local[i];
    DelayEstimator estimator(kBlock, kTuning.delay);
    std::optional<size_t> firstFound;
    double foundAtSeconds = 0.0;
    for (size_t at = 0; at + kBlock <= n; at += kBlock) {
        estimator.add({far.data() + at, kBlock}, {mic.data() + at, kBlock});
        if (!firstFound && estimator.delayBlocks()) {
            firstFound = estimator.delayBlocks();
            foundAtSeconds = double(at) / 24000.0;
        }
    }
    ASSERT_EQ(estimator.delayBlocks().has_value(), c.found) << c.name;
    if (!c.found) return;
    // The block the echo's first sound falls in, either side of a block boundary; right from
    // the first estimate.
    const double blocks = c.delayMs * 24000.0 / 1000.0 / double(kBlock);
    EXPECT_LT(std::fabs(double(*estimator.delayBlocks()) - blocks), 1.0) << c.name;
    EXPECT_EQ(firstFound, estimator.delayBlocks()) << c.name;
    EXPECT_LT(foundAtSeconds, c.withinSeconds) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Echoes, DelayEstimation,
                         ::testing::Values(DelayCase{"graphOnly", 45.0, 0.3, 0.0, true},
                                           DelayCase{"bluetooth", 250.0, 0.3, 0.0, true},
                                           DelayCase{"network", 500.0, 0.3, 0.0, true},
                                           DelayCase{"aSecond", 990.0, 0.3, 0.0, true},
                                           // The local talker never pauses: it takes longer.
                                           DelayCase{"quietEchoBesideTheLocalTalker", 300.0, 0.1,
                                                     0.02, true, 12.0},
                                           DelayCase{"noEcho", -1.0, 0.0, 0.0, false},
                                           DelayCase{"noEchoLocalTalker", -1.0, 0.0, 0.05, false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tern
