// The time line: which holes become silence by the timing of the spans around them, where a
// segment begins after a cut, and the stamp a buffer is placed by.
#include "stream/timeline.h"

#include <gtest/gtest.h>

#include "base/constants.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tern {
namespace {

constexpr double kT = 100000.0;
constexpr uint64_t kSecond = 24000;

TimedSpan second(double endMs, bool clocked) {
    return {kSecond, endMs, clocked};
}

struct PlaceCase {
    const char* name;
    std::vector<TimedSpan> spans;  // placed in order; the last one is checked
    uint64_t zerosBefore;
    double gapMs;  // the segment's, after the last span
};

class TimelineHoles : public ::testing::TestWithParam<PlaceCase> {};

// Catches an off-by-one at either threshold, arrival jitter turned into silence, a missing cap,
// a hole by the clock measured from a span stamped early (its irregularities would never add
// up), and the slow drift of a device's clock becoming silence.
TEST_P(TimelineHoles, FillsOnlyHolesTheSpanTimingCallsReal) {
    const PlaceCase& c = GetParam();
    Timeline line;
    Placement last;
    for (const TimedSpan& span : c.spans)
        last = line.place(span);
    EXPECT_EQ(last.zerosBefore, c.zerosBefore);
    EXPECT_DOUBLE_EQ(line.gapMs(), c.gapMs);
    EXPECT_EQ(*line.segmentStart(), c.spans.front().endMs - 1000.0);
    EXPECT_FALSE(last.beginsSegment);
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, TimelineHoles,
    ::testing::Values(
        PlaceCase{"ArrivalExactly250", {second(kT, false), second(kT + 1250, false)}, 0, 0},
        PlaceCase{"ArrivalJust251", {second(kT, false), second(kT + 1251, false)}, 6024, 251},
        PlaceCase{"ArrivalOverlapFollows", {second(kT, false), second(kT + 960, false)}, 0, 0},
        PlaceCase{"ArrivalCappedAtTenMinutes",
                  {second(kT, false), second(kT + 1000 + 1200000, false)},
                  14400000,
                  GAP_FILL_MAX_MS},
        PlaceCase{"ClockedJust19", {second(kT, true), second(kT + 1019, true)}, 0, 0},
        PlaceCase{"ClockedExactly20", {second(kT, true), second(kT + 1020, true)}, 480, 20},
        PlaceCase{"ClockedIrregularitiesAddUp",
                  {second(kT, true), second(kT + 1010, true), second(kT + 2020, true)},
                  480,
                  20},
        PlaceCase{"ClockedDriftWithinJitterNeverFills",
                  {second(kT, true), second(kT + 1001.5, true), second(kT + 2003, true),
                   second(kT + 3004.5, true)},
                  0,
                  0}),
    [](const auto& param) { return std::string(param.param.name); });

struct CutCase {
    const char* name;
    TimedSpan next;  // the first span after a cut of one second ending at kT
    double segmentStart;
};

class TimelineCut : public ::testing::TestWithParam<CutCase> {};

// Catches a cut that fills a hole, makes two segments overlap or leaves a jitter-sized gap
// between them: a segment begins where the last one ends unless a real hole lies between.
TEST_P(TimelineCut, SegmentsTileTheTimeLine) {
    const CutCase& c = GetParam();
    Timeline line;
    line.place(second(kT, c.next.clocked));
    line.cut(kSecond);
    EXPECT_FALSE(line.segmentStart().has_value());
    EXPECT_FALSE(line.lastEnd().has_value());
    const Placement placed = line.place(c.next);
    EXPECT_TRUE(placed.beginsSegment);
    EXPECT_EQ(placed.zerosBefore, 0u);
    EXPECT_EQ(placed.segmentStart, c.segmentStart);
    EXPECT_EQ(line.gapMs(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, TimelineCut,
    ::testing::Values(CutCase{"ArrivalJitterMeets", second(kT + 1200, false), kT},
                      CutCase{"ArrivalHoleBetween", second(kT + 1300, false), kT + 300},
                      CutCase{"ArrivalOverlapMeets", second(kT + 900, false), kT},
                      CutCase{"ClockedJust19Meets", second(kT + 1019, true), kT},
                      CutCase{"ClockedHoleBetween", second(kT + 1020, true), kT + 20}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches an overlap that the previous segment ran on with being dropped at the cut: the next
// segment's samples run on from where the last ones end, and a hole is measured from there.
TEST(Timeline, AClockedOverlapCarriesOverTheCut) {
    Timeline line;
    line.place(second(kT, true));
    line.cut(kSecond);
    line.place(second(kT + 990, true));  // 10 ms early: runs on from kT
    EXPECT_EQ(*line.lastEnd(), kT + 1000);
    const Placement next = line.place(second(kT + 2020, true));
    EXPECT_EQ(next.zerosBefore, 480u);
}

// Catches lost samples that move the samples after them, or that go uncounted because they are
// short: their own length is silence counted in gapMs, after a hole by the arrival rule.
TEST(Timeline, LostSamplesKeepTheirPlace) {
    Timeline line;
    line.place(second(kT, true));
    const Placement lost = line.placeLost(2400, kT + 100);
    EXPECT_EQ(lost.zerosBefore, 2400u);
    EXPECT_DOUBLE_EQ(lost.filledMs, 100.0);
    const Placement late = line.placeLost(2400, kT + 1000);  // 800 ms later
    EXPECT_EQ(late.zerosBefore, 2400u + 800u * 24u);
    EXPECT_DOUBLE_EQ(line.gapMs(), 1000.0);
    EXPECT_EQ(*line.lastEnd(), kT + 1000);
    // The first span of a segment may be a loss: it begins the segment.
    Timeline fresh;
    const Placement first = fresh.placeLost(240, kT);
    EXPECT_TRUE(first.beginsSegment);
    EXPECT_EQ(first.segmentStart, kT - 10.0);
}

// Catches samples lost in a burst of held-back cycles (the ring full) that pull what follows
// early: the cycles lost may have had holes between them, so by the graph's clock the silence
// reaches to the lost run's end; by arrival only their own length counts, as before.
TEST(Timeline, ClockedLossesReachTheirClockEnd) {
    Timeline line;
    line.place(second(kT, true));
    const Placement lost = line.placeLost(2400, kT + 300.0, true);  // 100 ms, ending 300 ms on
    EXPECT_EQ(lost.zerosBefore, 7200u);
    EXPECT_EQ(*line.lastEnd(), kT + 300.0);
    EXPECT_EQ(line.place(second(kT + 1300.0, true)).zerosBefore, 0u);
    EXPECT_DOUBLE_EQ(line.gapMs(), 300.0);
    Timeline byArrival;
    byArrival.place(second(kT, false));
    EXPECT_EQ(byArrival.placeLost(2400, kT + 300.0).zerosBefore, 2400u);
}

// Catches a graph time trusted when it is missing or ahead of the arrival, and a cycle that a
// stalled server held back timed by its arrival (its burst then shifts the rest of the stream).
TEST(Timeline, ABufferIsStampedByTheGraphClockUnlessItIsAheadOrFarBehind) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(bufferEnd(kT, 20.0, kT + 20.0).clocked);
    EXPECT_EQ(bufferEnd(kT, 20.0, kT + 25.0).atMs, kT + 20.0);
    EXPECT_TRUE(bufferEnd(kT, 20.0, kT + 1020.0).clocked);
    const BufferEnd held = bufferEnd(kT, 20.0, kT + 30020.0);  // a 30 s stall's burst
    EXPECT_TRUE(held.clocked);
    EXPECT_EQ(held.atMs, kT + 20.0);
    const BufferEnd tooOld = bufferEnd(kT, 20.0, kT + 20.5 + CLOCK_LATE_TRUST_MS);
    EXPECT_FALSE(tooOld.clocked);
    EXPECT_EQ(tooOld.atMs, kT + 20.5 + CLOCK_LATE_TRUST_MS);
    EXPECT_TRUE(bufferEnd(kT, 20.0, kT - 980.0).clocked);
    const BufferEnd ahead = bufferEnd(kT, 20.0, kT - 980.5);
    EXPECT_FALSE(ahead.clocked);
    EXPECT_EQ(ahead.atMs, kT - 980.5);
    EXPECT_FALSE(bufferEnd(nan, 20.0, kT).clocked);
}

// A graph cycle of 512 samples at OUT_RATE (21.3 ms), its last sample ending at `endMs`.
TimedSpan cycle(double endMs) {
    return {512, endMs, true};
}

struct BurstCase {
    const char* name;
    std::vector<TimedSpan> spans;   // after one second ending at kT
    std::vector<uint64_t> dropped;  // each span's samples left out
    int restores;                   // spans that put held samples back
    double lastEndMs;
};

class TimelineBurst : public ::testing::TestWithParam<BurstCase> {};

// Catches a burst after a stall that shifts what follows: cycles that repeat time already placed
// kept and run on (the stream late by their length for the rest of the recording), a partial
// repeat kept whole, a hole between the burst's cycles left unfilled, or a cycle stamped early
// while the graph changes lost (its samples are real: the hole after it is theirs). Whatever the
// burst, the samples kept and the silence filled reach exactly to where the time line ends.
TEST_P(TimelineBurst, FillsItsHoleOrIsDroppedAndNeverShiftsWhatFollows) {
    const BurstCase& c = GetParam();
    Timeline line;
    line.place(second(kT, true));
    uint64_t placed = kSecond;
    uint64_t held = 0;
    int restores = 0;
    std::vector<uint64_t> dropped;
    for (const TimedSpan& span : c.spans) {
        const Placement p = line.place(span);
        dropped.push_back(p.dropHead);
        restores += p.restoresHeld ? 1 : 0;
        placed += (p.restoresHeld ? held : 0) + p.zerosBefore + span.count - p.dropHead;
        held = p.dropHead;
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(restores, c.restores);
    EXPECT_NEAR(*line.lastEnd(), c.lastEndMs, 0.05);
    const double reachMs = *line.segmentStart() + 1000.0 * double(placed) / OUT_RATE;
    EXPECT_NEAR(reachMs, *line.lastEnd(), 0.15);
}

constexpr double kCycleMs = 512.0 / 24.0;

INSTANTIATE_TEST_SUITE_P(
    Timeline, TimelineBurst,
    ::testing::Values(
        // Held-back cycles with their old times, some of them missing, then live ones.
        BurstCase{"HeldBackCyclesFillTheirHole",
                  {cycle(kT + 1000.0), cycle(kT + 1021.3), cycle(kT + 1064.0), cycle(kT + 1085.3),
                   cycle(kT + 5000.0)},
                  {0, 0, 0, 0, 0},
                  0,
                  kT + 5000.0},
        BurstCase{"ACycleRepeatedAHoleBackIsDropped",
                  {cycle(kT + 21.3), cycle(kT + 42.7), cycle(kT + 21.3), cycle(kT + 64.0)},
                  {0, 0, 512, 0},
                  0,
                  kT + 64.0},
        BurstCase{"CyclesWhollyInPlacedTimeAreDropped",
                  {cycle(kT - 500.0), cycle(kT - 478.7), cycle(kT + 21.3)},
                  {512, 512, 0},
                  0,
                  kT + 21.3},
        BurstCase{"APartialRepeatLosesOnlyItsHead", {cycle(kT + 1.0)}, {488}, 0, kT + 1.0},
        BurstCase{"AShortOverlapRunsOn", {cycle(kT + 1.4)}, {0}, 0, kT + kCycleMs},
        // Stamped early while the graph changes: held, and put back in the hole it left.
        BurstCase{"AnEarlyCycleIsHeld", {cycle(kT - 10.0)}, {512}, 0, kT},
        BurstCase{"AnEarlyCycleGoesBackInItsHole",
                  {cycle(kT - 10.0), cycle(kT + 2 * kCycleMs)},
                  {512, 0},
                  1,
                  kT + 2 * kCycleMs},
        // A clock that went back a little and goes on from there: its samples all run on.
        BurstCase{"AClockThatWentBackRunsOn",
                  {cycle(kT - 10.0), cycle(kT - 10.0 + kCycleMs)},
                  {512, 0},
                  1,
                  kT + 2 * kCycleMs},
        BurstCase{"AnEarlyCycleGoesBackBeforeAHole",
                  {cycle(kT - 10.0), cycle(kT + 100.0)},
                  {512, 0},
                  1,
                  kT + 100.0}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches held samples lost at a cut (an early stamp at a segment's end has no next span to
// tell: it runs on, as it always did), and a partial repeat's head put back there.
TEST(Timeline, HeldSamplesRunOnAtACut) {
    Timeline line;
    line.place(second(kT, true));
    EXPECT_EQ(line.place(cycle(kT - 10.0)).dropHead, 512u);
    EXPECT_TRUE(line.keepHeld());
    EXPECT_NEAR(*line.lastEnd(), kT + kCycleMs, 1e-9);
    EXPECT_FALSE(line.keepHeld());
    Timeline partial;
    partial.place(second(kT, true));
    EXPECT_EQ(partial.place(cycle(kT + 1.0)).dropHead, 488u);
    EXPECT_FALSE(partial.keepHeld());
    EXPECT_EQ(*partial.lastEnd(), kT + 1.0);
}

}  // namespace
}  // namespace tern
