// The segment spool: what reaches the file and when, the header it keeps current, and the
// take a cut makes of it, also while the disk refuses the samples.
#include "stream/segment_spool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "stream/spool_sample.h"
#include "stream/take.h"

namespace tern {
namespace {

using testing::ScratchDir;

double clockAtZero() {
    return 0.0;
}

std::vector<float> samples(size_t n, float value = 0.25f) {
    return std::vector<float>(n, value);
}

// Catches samples written before the segment has a start (the header would carry none), a
// spool that is not written out once a second's worth is in memory, and a header whose figures
// go stale on disk where recovery reads them.
TEST(SegmentSpool, WritesOutAndKeepsTheHeaderCurrent) {
    ScratchDir dir;
    SegmentSpool spool("mic", Directory::open(dir.path()), clockAtZero);
    const FileAt file{Directory::open(dir.path()), ".mic-0000.spool"};
    spool.add(samples(SegmentSpool::kFlushSamples));
    spool.flush();
    EXPECT_FALSE(std::filesystem::exists(file.path()));

    spool.begin(1234.5);
    spool.add(samples(SegmentSpool::kFlushSamples - 1));
    auto info = readSpoolInfo(file);
    ASSERT_TRUE(info.has_value());  // the second's worth went out at once
    EXPECT_EQ(info->count, 2 * SegmentSpool::kFlushSamples - 1);
    EXPECT_EQ(info->header.startMs, 1234.5);
    EXPECT_EQ(info->header.stream, "mic");

    spool.addZeros(10);
    spool.setGapMs(400.0);
    spool.markBlocked();
    info = readSpoolInfo(file);
    EXPECT_EQ(info->header.gapMs, 0.0);  // not until the next flush
    spool.flush();
    info = readSpoolInfo(file);
    EXPECT_EQ(info->count, 2 * SegmentSpool::kFlushSamples + 9);
    EXPECT_EQ(info->header.gapMs, 400.0);
    EXPECT_TRUE(info->header.blocked);
    EXPECT_EQ(spool.count(), 2 * SegmentSpool::kFlushSamples + 9);
}

struct CutCase {
    const char* name;
    bool begun;
    size_t count;
    bool refused;  // something else holds the spool's name
};

class SegmentSpoolCut : public ::testing::TestWithParam<CutCase> {};

// Catches a take that loses the samples the disk refused, an index spent on a period with no
// samples, a period not counted, an empty spool file left behind, and figures carried over into
// the next segment.
TEST_P(SegmentSpoolCut, HandsOverEverySampleAndStartsAfresh) {
    const CutCase& c = GetParam();
    ScratchDir dir;
    if (c.refused) std::filesystem::create_directory(dir.path() / ".call-0000.spool");
    SegmentSpool spool("call", Directory::open(dir.path()), clockAtZero);
    spool.markBlocked();
    if (c.begun) spool.begin(500.0);
    spool.add(samples(c.count, 0.5f));
    spool.setGapMs(30.0);
    const Take take = spool.cut();
    EXPECT_EQ(take.index, 0);
    EXPECT_EQ(take.period, 0);
    EXPECT_EQ(take.start.has_value(), c.begun);
    EXPECT_TRUE(take.blocked);
    EXPECT_EQ(take.gapMs, 30.0);
    EXPECT_EQ(take.sampleCount(), c.count);
    EXPECT_EQ(take.held.empty(), !c.refused || c.count == 0);
    if (c.begun && !c.refused && c.count > 0) {
        EXPECT_EQ(take.spool.name, ".call-0000.spool");
        EXPECT_EQ(take.readSamples(), samples(c.count, 0.5f));
    }
    if (!c.refused && c.count == 0) {
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }

    spool.begin(2000.0);
    spool.add(samples(10));
    const Take next = spool.cut();
    EXPECT_EQ(next.index, c.begun ? 1 : 0);
    EXPECT_EQ(next.period, 1);
    EXPECT_FALSE(next.blocked);
    EXPECT_EQ(next.gapMs, 0.0);
    EXPECT_EQ(next.sampleCount(), 10u);
    EXPECT_EQ(next.spool.name, c.begun ? ".call-0001.spool" : ".call-0000.spool");
}

INSTANTIATE_TEST_SUITE_P(SegmentSpool, SegmentSpoolCut,
                         ::testing::Values(CutCase{"Spooled", true, 30000, false},
                                           CutCase{"BegunButEmpty", true, 0, false},
                                           CutCase{"NeverBegun", false, 0, false},
                                           CutCase{"DiskRefused", true, 30000, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches the index of a given-up take not handed to the next segment.
TEST(SegmentSpool, RenumberGivesTheNextSegmentItsIndex) {
    ScratchDir dir;
    SegmentSpool spool("mic", Directory::open(dir.path()), clockAtZero);
    spool.begin(0.0);
    spool.add(samples(10));
    spool.cut();
    spool.begin(1.0);
    spool.add(samples(10));
    spool.cut();
    EXPECT_EQ(spool.nextIndex(), 2);
    spool.renumber(1);
    spool.begin(2.0);
    spool.add(samples(10));
    const Take take = spool.cut();
    EXPECT_EQ(take.index, 1);
    EXPECT_EQ(take.period, 2);
}

// Catches a 16-bit spool whose live levels are figured from other samples than it holds (the
// live cut's gain and a recovery's would then differ), and a 16-bit spool of 32-bit size.
TEST(SegmentSpool, SixteenBitFormLevelsWhatItHolds) {
    ScratchDir dir;
    SegmentSpool spool("mic", Directory::open(dir.path()), clockAtZero, nullptr, false,
                       SpoolForm::Half16);
    spool.begin(0.0);
    std::vector<float> in(30000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = 0.0123f * std::sin(0.01f * static_cast<float>(i)) + 1e-7f;
    spool.add(in);
    const Levels live = spool.levels();
    const Take take = spool.cut();
    EXPECT_EQ(std::filesystem::file_size(take.spool.path()), SPOOL_HEADER_BYTES + 2 * in.size());
    const auto recovered = takeFromSpool(take.spool);
    ASSERT_TRUE(recovered.has_value());
    EXPECT_EQ(recovered->levels.loud, live.loud);
    EXPECT_EQ(recovered->levels.quiet, live.quiet);
    std::vector<float> rounded = in;
    roundToSpoolHalf(rounded);
    EXPECT_EQ(take.readSamples(), rounded);
}

}  // namespace
}  // namespace tern
