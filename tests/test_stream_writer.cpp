// The stream writer: time axis and gap filling, silence run, meter, take, and finish with gain,
// naming and index rules.
#include "stream/stream_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "audio_test_util.h"
#include "base/constants.h"
#include "base/events.h"
#include "capture/tap_io.h"
#include "event_capture.h"
#include "fakes/manual_timer_scheduler.h"
#include "platform/audio_file.h"
#include "platform/clock.h"
#include "stream/levels.h"

namespace tern {
namespace {

using testing::EventCapture;
using testing::ScratchDir;

constexpr double kT = 100000.0;

std::vector<float> second(float value = 0.1f) {
    return std::vector<float>(24000, value);
}

struct GapCase {
    const char* name;
    double gapMs;
    size_t zeros;
    double filledMs;
};

class WriterGaps : public ::testing::TestWithParam<GapCase> {};

// Catches an off-by-one at the 250 ms threshold, a missing cap, rounding of the zero count,
// and trimming of overlapping buffers.
TEST_P(WriterGaps, FillsOnlyGapsLongerThan250Ms) {
    const auto& c = GetParam();
    ScratchDir dir;
    StreamWriter w("mic", dir.path());
    w.appendSamples(second(), kT + 1000);
    w.appendSamples(second(), kT + 2000 + c.gapMs);
    Take t = w.take();
    EXPECT_EQ(t.sampleCount(), 48000 + c.zeros);
    const std::vector<float> samples = t.readSamples();
    EXPECT_EQ(t.gapMs, c.filledMs);
    ASSERT_TRUE(t.start.has_value());
    EXPECT_EQ(*t.start, kT);
    // The fill sits between the buffers.
    EXPECT_EQ(samples[23999], 0.1f);
    if (c.zeros > 0) {
        EXPECT_EQ(samples[24000], 0.0f);
        EXPECT_EQ(samples[24000 + c.zeros - 1], 0.0f);
    }
    EXPECT_EQ(samples[24000 + c.zeros], 0.1f);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriterGaps,
    ::testing::Values(GapCase{"NoGap", 0, 0, 0}, GapCase{"Exactly250", 250, 0, 0},
                      GapCase{"Just251", 251, 6024, 251}, GapCase{"TwoSeconds", 2000, 48000, 2000},
                      GapCase{"TwentyMinutesCapped", 1200000, 14400000, 600000},
                      GapCase{"OverlapKept", -40, 0, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches wrong durations, starts and gap figures in the record, and a wrong file name.
TEST(Writer, FinishedSegmentCarriesTheTimeAxis) {
    ScratchDir dir;
    StreamWriter w("call", dir.path());
    w.appendSamples(second(), kT + 1000);
    w.appendSamples(second(), kT + 4000);
    FinishResult r = w.finish(w.take(), false);
    ASSERT_NE(r.newest(), nullptr);
    const FinishedSegment& s = *r.newest();
    EXPECT_EQ(s.stream, "call");
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.path, (dir.path() / "call-0000.m4a").string());
    EXPECT_EQ(s.durationMs, 4000);
    EXPECT_EQ(s.gapMs, 2000);
    EXPECT_EQ(s.deviceStartMs, kT);
    EXPECT_EQ(s.gain, 1.0f);
    EXPECT_NEAR(s.level, 0.1f, 1e-5f);
    EXPECT_EQ(s.sha256Base64, sha256Base64(readFileBytes(s.path)));
    // The spool stays until the segment is listed.
    EXPECT_EQ(s.spool.name, ".call-0000.spool");
    EXPECT_TRUE(std::filesystem::exists(s.spool.path()));
    removeSpool(s);
    EXPECT_FALSE(std::filesystem::exists(s.spool.path()));

    // The next segment gets the next number; no gap is filled across a cut.
    w.appendSamples(second(), kT + 9000);
    FinishResult next = w.finish(w.take(), false);
    ASSERT_NE(next.newest(), nullptr);
    EXPECT_EQ(next.newest()->index, 1);
    EXPECT_EQ(next.newest()->gapMs, 0);
    EXPECT_EQ(next.newest()->durationMs, 1000);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "call-0001.m4a"));
}

struct RoundCase {
    const char* name;
    size_t samples;
    double startMs;
    double deviceStartMs;
    int64_t durationMs;
};

class WriterRounding : public ::testing::TestWithParam<RoundCase> {};

// Catches truncation or banker's rounding of the start and the duration.
TEST_P(WriterRounding, RoundsHalvesAwayFromZero) {
    const auto& c = GetParam();
    ScratchDir dir;
    StreamWriter w("mic", dir.path());
    w.appendSamples(std::vector<float>(c.samples, 0.05f),
                    c.startMs + 1000.0 * static_cast<double>(c.samples) / 24000.0);
    FinishResult r = w.finish(w.take(), false);
    ASSERT_NE(r.newest(), nullptr);
    EXPECT_EQ(r.newest()->deviceStartMs, c.deviceStartMs);
    EXPECT_EQ(r.newest()->durationMs, c.durationMs);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterRounding,
                         ::testing::Values(RoundCase{"WholeSecond", 24000, 1234.5, 1235.0, 1000},
                                           RoundCase{"HalfMsOver", 24012, 1234.5, 1235.0, 1001},
                                           RoundCase{"HalfMsAlone", 12, 1234.5, 1235.0, 1},
                                           RoundCase{"UnderHalf", 11, 1234.4, 1234.0, 0}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches a silence run that counts filled gaps, misses NaN, is not reset by sound, or is
// reset by a cut.
TEST(Writer, ZeroRunCountsOnlyIncomingDigitalSilence) {
    ScratchDir dir;
    StreamWriter w("call", dir.path());
    w.appendSamples(second(0.0f), kT + 1000);
    w.appendSamples(std::vector<float>(12000, 0.0f), kT + 1500);
    EXPECT_DOUBLE_EQ(w.zeroedFor(), 1.5);
    w.appendSamples(second(0.0f), kT + 5500);  // after a 3 s gap that is filled
    EXPECT_DOUBLE_EQ(w.zeroedFor(), 2.5);
    w.take();
    EXPECT_DOUBLE_EQ(w.zeroedFor(), 2.5);

    std::vector<float> oneSound(24000, 0.0f);
    oneSound[5] = 1e-9f;
    w.appendSamples(oneSound, kT + 6500);
    EXPECT_EQ(w.zeroedFor(), 0.0);
    w.appendSamples(second(0.0f), kT + 7500);
    std::vector<float> nan(2400, 0.0f);
    nan[0] = std::numeric_limits<float>::quiet_NaN();
    w.appendSamples(nan, kT + 7600);
    EXPECT_EQ(w.zeroedFor(), 0.0);
}

// Catches a meter that includes gap fill, is not emptied by reading, or survives nothing.
TEST(Writer, TakeLevelReadsAndEmptiesTheWindow) {
    ScratchDir dir;
    StreamWriter w("mic", dir.path());
    EXPECT_EQ(w.takeLevel(), -120.0);
    w.appendSamples(std::vector<float>(6000, 0.1f), kT + 250);
    w.appendSamples(std::vector<float>(6000, 0.1f), kT + 5000);  // gap filled, not metered
    EXPECT_NEAR(w.takeLevel(), -20.0, 0.01);
    EXPECT_EQ(w.takeLevel(), -120.0);
    // The meter lives across cuts.
    w.appendSamples(std::vector<float>(6000, 0.01f), kT + 5250);
    w.take();
    EXPECT_NEAR(w.takeLevel(), -40.0, 0.01);
}

// Catches a meter read that leaves the samples only in memory, where a kill loses them, now that
// it stands in for the flush timer; and writers read at once that mix up their readings, or a
// read without the level that empties the meter's window.
TEST(Writer, TakeLevelWritesTheSpoolOutAndReadAllReadsEachWriter) {
    ScratchDir dir;
    testing::ManualTimerScheduler timers;  // the flush timers never run by themselves
    StreamWriter mic("mic", dir.path(), timers);
    StreamWriter call("call", dir.path(), timers);
    const auto spool = dir.path() / ".mic-0000.spool";
    mic.appendSamples(std::vector<float>(6000, 0.1f), kT + 250);
    call.appendSamples(std::vector<float>(6000, 0.01f), kT + 250);
    std::error_code ec;
    const auto before = std::filesystem::file_size(spool, ec);
    EXPECT_TRUE(ec || before < 6000 * sizeof(float));
    const auto plain = StreamWriter::readAll({&mic, &call}, false);
    ASSERT_TRUE(plain[0] && plain[1]);
    EXPECT_FALSE(plain[0]->level);
    EXPECT_EQ(plain[0]->sinceLastMs(kT + 300), mic.sinceLastMs(kT + 300));
    const auto read = StreamWriter::readAll({&mic, nullptr, &call}, true);
    ASSERT_EQ(read.size(), 3u);
    ASSERT_TRUE(read[0] && read[2]);
    EXPECT_NEAR(read[0]->level.value(), -20.0, 0.01);
    EXPECT_FALSE(read[1]);
    EXPECT_NEAR(read[2]->level.value(), -40.0, 0.01);
    EXPECT_EQ(read[2]->zeroedFor, 0.0);
    EXPECT_GE(std::filesystem::file_size(spool), 6000 * sizeof(float));
    EXPECT_EQ(StreamWriter::readAll({&mic}, true)[0]->level, -120.0);
}

// Catches a take that leaves state behind, an empty append that stamps time, and a blocked
// flag that is lost when no segment comes out.
TEST(Writer, TakeResetsTheSegmentAndFinishOfNothingWritesNothing) {
    ScratchDir dir;
    StreamWriter w("call", dir.path());
    w.appendSamples({}, kT);
    EXPECT_FALSE(w.sinceLastMs(kT + 10).has_value());
    w.markBlocked();
    Take empty = w.take();
    EXPECT_TRUE(empty.blocked);
    EXPECT_FALSE(empty.start.has_value());
    FinishResult r = w.finish(std::move(empty), true);
    EXPECT_TRUE(r.segments.empty());
    EXPECT_TRUE(r.blocked);
    EXPECT_EQ(w.pendingCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    w.appendSamples(second(), kT + 1000);
    EXPECT_EQ(w.sinceLastMs(kT + 1500), 500.0);
    Take t = w.take();
    EXPECT_FALSE(t.blocked);
    EXPECT_FALSE(w.sinceLastMs(kT + 1500).has_value());
    Take again = w.take();
    EXPECT_TRUE((again.sampleCount() == 0));
    EXPECT_EQ(again.gapMs, 0.0);
}

// Catches gain measured after scaling, gain applied to the call stream, and gain that is not
// applied to the encoded audio.
TEST(Writer, GainLiftsQuietSpeechOnlyWhenAsked) {
    // Ten windows: three at 0.001, six at 0.005, one at 0.01: loud 0.01, quiet 0.001.
    std::vector<float> samples;
    const float windowLevels[] = {0.001f, 0.005f, 0.001f, 0.005f, 0.005f,
                                  0.01f,  0.005f, 0.001f, 0.005f, 0.005f};
    for (float lv : windowLevels) {
        std::vector<float> w = testing::sine(2400, 200, 24000, lv * std::sqrt(2.0f));
        samples.insert(samples.end(), w.begin(), w.end());
    }
    ScratchDir dir;
    for (bool gainOn : {false, true}) {
        StreamWriter w(gainOn ? "mic" : "call", dir.path());
        w.appendSamples(samples, kT + 1000);
        FinishResult r = w.finish(w.take(), gainOn);
        ASSERT_NE(r.newest(), nullptr);
        EXPECT_NEAR(r.newest()->level, 0.01f, 1e-4f);
        const float expectedGain = gainOn ? 6.0f : 1.0f;
        EXPECT_NEAR(r.newest()->gain, expectedGain, 1e-3f);
        float decoded = rms(readAudioFile(r.newest()->path).channel0);
        EXPECT_NEAR(decoded / rms(samples), expectedGain, expectedGain * 0.1f);
    }
}

struct FailCase {
    const char* name;
    bool spoolWorks;  // false: the spool's name is taken, and memory holds the samples
};

class WriterFailedEncode : public ::testing::TestWithParam<FailCase> {};

// Catches a failed encode that loses the segment's audio, deletes its spool, advances the
// index past it, or reports nothing; the segment must come out whole at the next cut, first.
TEST_P(WriterFailedEncode, KeepsTheSegmentAndRetriesItFirst) {
    ScratchDir scratch;
    const auto dir = scratch.path() / "rec";
    // A directory at the segment's name makes the encode fail; one at the spool's makes the
    // spool fail too.
    std::filesystem::create_directories(dir / "mic-0000.m4a");
    if (!GetParam().spoolWorks) std::filesystem::create_directories(dir / ".mic-0000.spool");
    StreamWriter w("mic", dir);
    EventCapture events;
    w.appendSamples(second(0.05f), kT + 1000);
    Take first = w.take();
    EXPECT_EQ(first.spooled > 0, GetParam().spoolWorks);
    const std::filesystem::path spool = first.spool.path();
    FinishResult failed = w.finish(std::move(first), true);
    EXPECT_TRUE(failed.segments.empty());
    EXPECT_EQ(w.pendingCount(), 1u);
    if (GetParam().spoolWorks) {
        EXPECT_TRUE(std::filesystem::exists(spool));
    }
    ASSERT_EQ(events.lines.size(), 1u);
    auto event = nlohmann::json::parse(events.lines[0]);
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["code"], "encode_failed");
    const std::string message = event["message"];
    EXPECT_EQ(message.rfind("mic segment 0: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("mic segment 0: ").size());

    std::filesystem::remove_all(dir / "mic-0000.m4a");
    if (!GetParam().spoolWorks) std::filesystem::remove_all(dir / ".mic-0000.spool");
    w.appendSamples(second(), kT + 2000);
    FinishResult ok = w.finish(w.take(), true);
    ASSERT_EQ(ok.segments.size(), 2u);
    EXPECT_EQ(ok.segments[0].index, 0);
    EXPECT_EQ(ok.segments[0].durationMs, 1000);
    EXPECT_EQ(ok.segments[0].deviceStartMs, kT);
    EXPECT_EQ(ok.segments[0].path, (dir / "mic-0000.m4a").string());
    EXPECT_NEAR(rms(readAudioFile(ok.segments[0].path).channel0), 0.05f * ok.segments[0].gain,
                0.005f);
    EXPECT_EQ(ok.segments[1].index, 1);
    EXPECT_EQ(ok.segments[1].deviceStartMs, kT + 1000);
    EXPECT_EQ(w.pendingCount(), 0u);
    EXPECT_EQ(events.lines.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterFailedEncode,
                         ::testing::Values(FailCase{"SpoolOnDisk", true},
                                           FailCase{"SpoolRefused", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches a FIFO planted at a segment's name hanging the cut, being written through, or
// holding up the segments after it.
TEST(Writer, PlantedFifoAtTheNameFailsOnlyThatSegment) {
    ScratchDir dir;
    ASSERT_EQ(mkfifo((dir.path() / "mic-0000.m4a").c_str(), 0600), 0);
    StreamWriter w("mic", dir.path());
    EventCapture events;
    w.appendSamples(second(), kT + 1000);
    EXPECT_TRUE(w.finish(w.take(), true).segments.empty());
    ASSERT_EQ(events.lines.size(), 1u);
    auto event = nlohmann::json::parse(events.lines[0]);
    EXPECT_EQ(event["code"], "encode_failed");
    EXPECT_EQ(event["message"].get<std::string>().rfind("mic segment 0: ", 0), 0u);
    w.appendSamples(second(), kT + 2000);
    FinishResult next = w.finish(w.take(), true);
    ASSERT_EQ(next.segments.size(), 1u);
    EXPECT_EQ(next.segments[0].index, 1);
    EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "mic-0000.m4a"));
}

PcmBuffer filledBuffer(const PcmFormat& format, uint32_t frames, float value) {
    PcmBuffer b(format, frames);
    b.setFrameLength(frames);
    std::fill_n(b.mutableFloatChannelData(0), size_t{frames} * format.channels, value);
    return b;
}

const PcmFormat kStereo48{48000, 2, true, SampleType::Float32};
const PcmFormat kMono24{OUT_RATE, 1, false, SampleType::Float32};

// Catches append losing the conversion (a 48 kHz stereo buffer reaches the axis as 24 kHz
// mono), buffers in a format the set-up did not prepare being converted on the capture thread,
// and unreadable buffers stamping time.
TEST(Writer, AppendConvertsPreparedFormatsOnly) {
    ScratchDir dir;
    StreamWriter w("call", dir.path());
    ASSERT_TRUE(w.prepare(kStereo48));
    const PcmBuffer b = filledBuffer(kStereo48, 4800, 0.25f);
    for (int i = 0; i < 10; ++i)
        w.append(b, kT + 100.0 * (i + 1));
    PcmBuffer ints(PcmFormat{48000, 2, true, SampleType::Int16}, 4800);
    ints.setFrameLength(4800);
    w.append(ints, kT + 5000);  // dropped: no time is recorded for it
    w.append(filledBuffer({44100, 2, true, SampleType::Float32}, 4410, 0.5f), kT + 6000);
    Take t = w.take();
    EXPECT_NEAR(static_cast<double>(t.sampleCount()), 24000.0, 64.0);
    EXPECT_EQ(t.gapMs, 0.0);
    EXPECT_NEAR(t.readSamples()[t.sampleCount() / 2], 0.25f, 1e-3f);
    EXPECT_FALSE(w.prepare({44100.5, 2, true, SampleType::Float32}));
}

// Catches a hand-off that reorders or loses samples: ring appends, waiting appends in between
// and buffers longer than a converter piece all reach the axis whole and in order.
TEST(Writer, AppendKeepsOrderThroughTheHandOff) {
    ScratchDir dir;
    StreamWriter w("call", dir.path());
    ASSERT_TRUE(w.prepare(kMono24));
    std::vector<float> expected;
    double at = kT;
    float next = 0.0f;
    auto piece = [&](size_t n) {
        std::vector<float> v(n);
        for (float& s : v)
            s = next += 1.0f;
        expected.insert(expected.end(), v.begin(), v.end());
        at += 1000.0 * static_cast<double>(n) / OUT_RATE;
        return v;
    };
    for (int i = 0; i < 60; ++i) {
        if (i % 7 == 3) {
            w.appendSamples(piece(1200), at);
            continue;
        }
        const size_t n = i == 30 ? 48000 : 2400;
        std::vector<float> v = piece(n);
        PcmBuffer b(kMono24, static_cast<uint32_t>(n));
        b.setFrameLength(static_cast<uint32_t>(n));
        std::copy(v.begin(), v.end(), b.mutableFloatChannelData(0));
        w.append(b, at);
    }
    Take t = w.take();
    EXPECT_EQ(t.gapMs, 0.0);
    EXPECT_EQ(t.readSamples(), expected);
}

// Catches a stop that lets in what was captured after it: samples timed after the seal are
// dropped wherever they are (already in the hand-off ring, arriving later, in a buffer that
// straddles it, handed over by a waiting append), and a later seal cannot move it back.
TEST(Writer, SealDropsEverySampleTimedAfterIt) {
    ScratchDir dir;
    testing::ManualTimerScheduler timers;  // holds the flush timer still: the ring stays full
    StreamWriter w("call", dir.path(), timers);
    ASSERT_TRUE(w.prepare(kMono24));
    // 100 ms buffers ending at kT+100 ... kT+1000; the seal falls 50 ms into the sixth.
    for (int i = 1; i <= 6; ++i)
        w.append(filledBuffer(kMono24, 2400, 0.1f), kT + 100.0 * i);
    w.seal(kT + 550.0);
    w.seal(kT + 900.0);  // later: changes nothing
    for (int i = 7; i <= 10; ++i)
        w.append(filledBuffer(kMono24, 2400, 0.5f), kT + 100.0 * i);
    w.appendSamples(std::vector<float>(2400, 0.5f), kT + 1100.0);
    Take t = w.take();
    ASSERT_TRUE(t.start);
    EXPECT_NEAR(*t.start, kT, 1e-9);
    EXPECT_EQ(t.sampleCount(), 5u * 2400u + 1200u);
    const std::vector<float> samples = t.readSamples();
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.1f; }));
}

constexpr double kNoClock = std::numeric_limits<double>::quiet_NaN();

struct ClockCase {
    const char* name;
    double holeMs;       // between the graph times of the sixth and seventh buffers
    double clockSkewMs;  // graph times against arrivals
    double filledMs;
    double earlyMs = 0;  // the sixth buffer's graph time is this early, as while the graph changes
};

class WriterClock : public ::testing::TestWithParam<ClockCase> {};

// Catches holes under 250 ms butted together (call and microphone drift apart at every device
// switch), arrival jitter turned into silence, an off-by-one at 20 ms, a graph time that is far
// from the arrival being trusted, and a hole measured from a buffer stamped early (it would be
// filled by the early part once more).
TEST_P(WriterClock, FillsRealHolesByTheGraphClockAndIgnoresArrivalJitter) {
    const auto& c = GetParam();
    ScratchDir dir;
    StreamWriter w("call", dir.path());
    ASSERT_TRUE(w.prepare(kMono24));
    constexpr uint32_t kFrames = 480;  // 20 ms
    double graph = kT;
    for (int i = 0; i < 10; ++i) {
        if (i == 6) graph += c.holeMs;
        // Arrivals wander by up to 45 ms around the end of the buffer, as a busy server's do.
        const double jitter = (i % 3 == 0 ? 45.0 : i % 3 == 1 ? -30.0 : 10.0);
        const double stamp = graph - (i == 5 ? c.earlyMs : 0.0);
        w.append(filledBuffer(kMono24, kFrames, 0.1f), stamp,
                 graph + 20.0 + jitter - c.clockSkewMs);
        graph += 20.0;
    }
    Take t = w.take();
    EXPECT_EQ(t.gapMs, c.filledMs);
    EXPECT_EQ(t.sampleCount(), 10 * kFrames + static_cast<size_t>(std::lround(c.filledMs * 24)));
    const std::vector<float> samples = t.readSamples();
    EXPECT_EQ(samples[6 * kFrames - 1], 0.1f);
    if (c.filledMs > 0) {
        EXPECT_EQ(samples[6 * kFrames], 0.0f);
    }
    EXPECT_EQ(samples.back(), 0.1f);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterClock,
                         ::testing::Values(ClockCase{"Continuous", 0, 0, 0},
                                           ClockCase{"Hole19Ms", 19, 0, 0},
                                           ClockCase{"Hole20Ms", 20, 0, 20},
                                           ClockCase{"DeviceSwitch100Ms", 100, 0, 100},
                                           ClockCase{"ClockFarFromArrival", 100, 5000, 0},
                                           ClockCase{"CycleStampedEarly", 35, 0, 35, 30},
                                           ClockCase{"EarlyThenShortHole", 12, 0, 0, 30}),
                         [](const auto& param) { return std::string(param.param.name); });

struct TilingCase {
    const char* name;
    bool clocked;      // graph times, or arrivals only
    double overlapMs;  // the first segment's last buffer stamped this early (its samples run on)
    double holeMs;     // between the two segments, on the clock
    double laterMs;    // where the second segment begins, after the first one's samples end
};

class WriterTiling : public ::testing::TestWithParam<TilingCase> {};

// Catches consecutive segments that overlap on the clock (a cut that drops the overlap the
// previous segment ran on with, as after a device move), a segment placed earlier than the end of
// the one before, and a real hole at a cut pulled in or filled: the segments of a stream tile its
// time line, and only a hole by the in-segment rule lies between two of them, in neither.
TEST_P(WriterTiling, SegmentsMeetUnlessARealHoleLiesBetween) {
    const auto& c = GetParam();
    ScratchDir dir;
    StreamWriter w("call", dir.path());
    ASSERT_TRUE(w.prepare(kMono24));
    constexpr uint32_t kFrames = 480;  // 20 ms
    double graph = kT;
    auto feed = [&](int buffers, double backMs) {
        for (int i = 0; i < buffers; ++i) {
            // A re-created tap on another device's clock: its times restart behind where the
            // samples reach, and the samples run on.
            if (i == buffers / 2) graph -= backMs;
            const double stamp = graph;
            if (c.clocked) {
                w.append(filledBuffer(kMono24, kFrames, 0.1f), stamp, stamp + 20.0);
            } else {
                w.append(filledBuffer(kMono24, kFrames, 0.1f), stamp + 20.0);
            }
            graph += 20.0;
        }
    };
    feed(10, c.overlapMs);
    const Take first = w.take();
    graph += c.holeMs;
    feed(10, 0.0);
    const Take second = w.take();
    ASSERT_TRUE(first.start && second.start);
    const double firstEnd = *first.start + static_cast<double>(first.sampleCount()) / 24.0;
    EXPECT_NEAR(*second.start - firstEnd, c.laterMs, 0.01);
    EXPECT_EQ(second.gapMs, 0.0);
    EXPECT_EQ(second.sampleCount(), 10 * kFrames);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterTiling,
                         ::testing::Values(TilingCase{"Continuous", true, 0, 0, 0},
                                           TilingCase{"RanOnAfterAMove", true, 30, 0, 0},
                                           TilingCase{"HoleUnder20Ms", true, 0, 12, 0},
                                           TilingCase{"Hole100MsLiesBetween", true, 0, 100, 100},
                                           TilingCase{"RanOnThenHole", true, 30, 100, 70},
                                           TilingCase{"ArrivalsContinuous", false, 0, 0, 0},
                                           TilingCase{"ArrivalsJitter", false, 0, 200, 0},
                                           TilingCase{"ArrivalsHole400Ms", false, 0, 400, 400}),
                         [](const auto& param) { return std::string(param.param.name); });

struct FullRingCase {
    const char* name;
    uint32_t frames;  // per buffer, at 24 kHz
    int fit;          // buffers the ring takes before it is full
};

class WriterFullRing : public ::testing::TestWithParam<FullRingCase> {};

// Catches a full hand-off ring that blocks, allocates, loses the time of what it drops (the
// later samples would move earlier) or hides the loss: the dropped buffers become silence of
// their exact length, counted in gapMs, and everything around them keeps its place.
TEST_P(WriterFullRing, DropsTheBufferAsACountedGap) {
    const auto& c = GetParam();
    ScratchDir dir;
    testing::ManualTimerScheduler timers;  // holds the flush timer still: nobody drains
    StreamWriter w("call", dir.path(), timers);
    ASSERT_TRUE(w.prepare(kMono24));
    double at = kT;
    auto append = [&](int i) {
        at += 1000.0 * c.frames / OUT_RATE;
        w.append(filledBuffer(kMono24, c.frames, 0.001f * static_cast<float>(i + 1)), at);
    };
    for (int i = 0; i < c.fit; ++i)
        append(i);
    append(c.fit);      // dropped
    append(c.fit + 1);  // dropped
    w.zeroedFor();      // a reader drains the ring
    append(c.fit + 2);
    Take t = w.take();

    const size_t frames = c.frames;
    ASSERT_EQ(t.sampleCount(), frames * static_cast<size_t>(c.fit + 3));
    EXPECT_NEAR(t.gapMs, 2000.0 * c.frames / OUT_RATE, 1e-9);
    const std::vector<float> samples = t.readSamples();
    const size_t dropAt = frames * static_cast<size_t>(c.fit);
    EXPECT_EQ(samples[dropAt - 1], 0.001f * static_cast<float>(c.fit));
    for (size_t i = dropAt; i < dropAt + 2 * frames; ++i)
        ASSERT_EQ(samples[i], 0.0f) << i;
    EXPECT_EQ(samples[dropAt + 2 * frames], 0.001f * static_cast<float>(c.fit + 3));
    EXPECT_EQ(samples.back(), 0.001f * static_cast<float>(c.fit + 3));
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterFullRing,
                         ::testing::Values(FullRingCase{"SampleRingFull", 4096, 32},
                                           FullRingCase{"ChunkRingFull", 16, 4096}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches any allocation on the capture path: conversion (at the graph rate, in buffers of
// changing sizes, some longer than a converter piece), the hand-off, a full ring, and the call
// tap's wrapping of an IO cycle.
TEST(Writer, CapturePathDoesNotAllocate) {
    if (!testing::AllocationCounter::available()) {
        GTEST_SKIP() << "sanitizer builds keep their own allocator, which cannot be counted";
    }
    ScratchDir dir;
    testing::ManualTimerScheduler timers;
    StreamWriter w("call", dir.path(), timers);
    const PcmFormat planar48{48000, 2, false, SampleType::Float32};
    ASSERT_TRUE(w.prepare(kStereo48));
    std::vector<float> left(20000, 0.1f);
    std::vector<float> right(20000, -0.1f);
    const AudioBuffer planes[2] = {{1, 20000 * sizeof(float), left.data()},
                                   {1, 20000 * sizeof(float), right.data()}};
    const std::vector<PcmBuffer> buffers = [] {
        std::vector<PcmBuffer> out;
        for (uint32_t frames : {1024u, 333u, 20000u, 4096u, 1u})
            out.push_back(filledBuffer(kStereo48, frames, 0.2f));
        return out;
    }();
    {
        testing::AllocationCounter counter;
        // Checks that the counter counts: one allocation on purpose, through a pointer the
        // optimiser cannot see through.
        void* (*volatile allocate)(size_t) = std::malloc;
        std::free(allocate(16));
        EXPECT_EQ(counter.count(), 1u);
    }
    // On the clock the tap stamps its cycles with, so the two kinds of buffer share one axis.
    double at = monoMs();
    testing::AllocationCounter counter;
    for (int round = 0; round < 40; ++round) {
        for (const PcmBuffer& b : buffers) {
            at += 1000.0 * b.frameLength() / 48000.0;
            w.append(b, at);
        }
        at += 100.0;
        deliverTapCycle(&w, planar48, AudioBufferList{2, planes}, kNoClock);
    }
    EXPECT_EQ(counter.count(), 0u);
    // 40 rounds of about 0.95 s: the ring filled and dropped on the way.
    EXPECT_GT(w.take().gapMs, 0.0);
}

// Catches a pause that lets in what was captured during it: samples timed in the pause, a
// buffer straddling either end, late samples timed before the pause that arrive after its cut
// (they would start a segment before the pause and fill the whole pause with silence), a spool
// written meanwhile, and the converter's filter carrying the end of a pause buffer into the first
// buffer after the resume.
TEST(Writer, PauseTakesNothingInUntilResume) {
    ScratchDir dir;
    testing::ManualTimerScheduler timers;  // the ring drains only when the test reads
    StreamWriter w("call", dir.path(), timers);
    ASSERT_TRUE(w.prepare(kStereo48));
    // 20 ms buffers of 48 kHz stereo: quiet before the pause, loud in it, quiet after it.
    auto deliver = [&](double fromMs, double toMs, float value) {
        for (double end = fromMs + 20.0; end <= toMs + 1e-9; end += 20.0)
            w.append(filledBuffer(kStereo48, 960, value), end);
    };
    deliver(kT, kT + 1000.0, 0.1f);
    w.pause(kT + 990.0);  // falls inside the last buffer delivered
    deliver(kT + 1000.0, kT + 1500.0, 0.9f);
    Take before = w.take(true);
    ASSERT_TRUE(before.start);
    ASSERT_FALSE(before.spool.empty());
    const auto spoolPath = dir.path() / before.spool.name;
    const auto spoolSize = std::filesystem::file_size(spoolPath);
    EXPECT_NEAR(before.sampleCount(), 990 * 24, 24);
    // Late buffers timed before the pause, then the pause's own.
    deliver(kT + 900.0, kT + 990.0, 0.1f);
    deliver(kT + 1500.0, kT + 3000.0, 0.9f);
    w.appendSamples(std::vector<float>(2400, 0.9f), kT + 3000.0);
    Take during = w.take();
    EXPECT_FALSE(during.start);
    EXPECT_EQ(during.sampleCount(), 0u);
    // Only the spool of the segment before the pause, as the pause's cut left it.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path() != spoolPath) ADD_FAILURE() << "written in the pause: " << entry.path();
    }
    EXPECT_EQ(std::filesystem::file_size(spoolPath), spoolSize);

    w.resume(kT + 3000.0);  // where the next buffer begins
    deliver(kT + 3000.0, kT + 3000.0 + 2000.0, 0.0f);
    Take after = w.take();
    ASSERT_TRUE(after.start);
    EXPECT_NEAR(*after.start, kT + 3000.0, 1.0);
    EXPECT_EQ(after.gapMs, 0.0);
    EXPECT_NEAR(after.sampleCount(), 2000 * 24, 24);
    const std::vector<float> samples = after.readSamples();
    const float loudest =
        std::accumulate(samples.begin(), samples.end(), 0.0f,
                        [](float m, float v) { return std::max(m, std::abs(v)); });
    EXPECT_LT(loudest, 1e-4f) << "audio of the pause after the resume";
}

struct LiveCase {
    const char* name;
    std::vector<std::pair<size_t, double>> adds;   // samples, the first one's atMs
    std::vector<bool> delivered;                   // what each send reports, in order
    std::vector<std::pair<size_t, int64_t>> sent;  // samples and droppedMs of each send
};

class LiveAudioEvents : public ::testing::TestWithParam<LiveCase> {};

// Catches events longer than 200 ms, an event that spans a hole, drops that the next event does
// not report (or reports twice), and samples that come out of order.
TEST_P(LiveAudioEvents, SplitsAtTheLimitAndAtHolesAndReportsDrops) {
    const LiveCase& c = GetParam();
    std::vector<std::pair<size_t, int64_t>> sent;
    std::vector<int16_t> all;
    std::vector<double> ats;
    size_t call = 0;
    LiveAudio live("call", [&](std::span<const int16_t> pcm, double atMs, int64_t droppedMs) {
        sent.emplace_back(pcm.size(), droppedMs);
        all.insert(all.end(), pcm.begin(), pcm.end());
        ats.push_back(atMs);
        return call < c.delivered.size() ? bool(c.delivered[call++]) : true;
    });
    int16_t next = 0;
    for (const auto& [count, atMs] : c.adds) {
        std::vector<float> v(count);
        for (float& s : v)
            s = static_cast<float>(++next) / 32768.0f;
        live.add(v, atMs);
    }
    live.flush();
    EXPECT_EQ(sent, c.sent);
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], static_cast<int16_t>(i + 1));
    ASSERT_FALSE(ats.empty());
    EXPECT_EQ(ats[0], c.adds[0].second);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, LiveAudioEvents,
    ::testing::Values(
        LiveCase{"Joined",
                 {{2400, kT}, {2400, kT + 100.0}, {100, kT + 200.0}},
                 {},
                 {{4800, 0}, {100, 0}}},
        LiveCase{"Hole", {{2400, kT}, {2400, kT + 150.0}}, {}, {{2400, 0}, {2400, 0}}},
        LiveCase{"Long", {{12000, kT}}, {}, {{4800, 0}, {4800, 0}, {2400, 0}}},
        LiveCase{"Drops",
                 {{4800, kT}, {4800, kT + 200.0}, {2400, kT + 400.0}, {240, kT + 600.0}},
                 {false, false, true, true},
                 {{4800, 0}, {4800, 200}, {2400, 400}, {240, 0}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Catches live samples placed elsewhere than the segment file holds them (across a cut, a filled
// hole), a hole that live audio fills, samples converted to 16 bits without clipping, and NaN
// that is not silence.
TEST(Writer, LiveAudioSitsWhereTheSegmentHoldsIt) {
    ScratchDir dir;
    std::vector<std::pair<double, std::vector<int16_t>>> events;
    StreamWriter w(
        "mic", Directory::open(dir.path()), systemTimerScheduler(), nullptr,
        std::make_unique<LiveAudio>("mic", [&](std::span<const int16_t> pcm, double atMs, int64_t) {
            events.emplace_back(atMs, std::vector<int16_t>(pcm.begin(), pcm.end()));
            return true;
        }));
    w.appendSamples({0.5f, -2.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()}, kT + 0.3);
    w.appendSamples(std::vector<float>(2400, 0.25f), kT + 100.3);
    // 400 ms later: a hole that the segment fills with silence and live audio leaves out.
    w.appendSamples(std::vector<float>(2400, 0.25f), kT + 600.3);
    Take first = w.take();
    w.appendSamples(std::vector<float>(2400, 0.25f), kT + 700.3);
    Take second = w.take();
    ASSERT_TRUE(first.start && second.start);
    // Four samples wait for more: an event goes out once it holds 100 ms, or at the cut.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, *first.start);
    ASSERT_EQ(events[0].second.size(), 2404u);
    EXPECT_EQ(std::vector<int16_t>(events[0].second.begin(), events[0].second.begin() + 5),
              (std::vector<int16_t>{16384, -32768, 32767, 0, 8192}));
    EXPECT_GT(first.gapMs, 0.0);
    EXPECT_NEAR(events[1].first,
                *first.start + 1000.0 * double(first.sampleCount() - 2400) / OUT_RATE, 1e-9);
    // The next segment begins where the first ends, and its live audio runs on by exactly the
    // samples sent: no jump at the cut.
    EXPECT_NEAR(events[2].first, events[1].first + 100.0, 1e-9);
    // A sample's place in its file from its live time and the listed (whole) start, to within
    // half a millisecond.
    for (const auto& [take, event] :
         {std::pair{&first, &events[0]}, std::pair{&second, &events[2]}}) {
        EXPECT_LE(std::abs(event->first - roundHalfAway(*take->start)), 0.5);
    }
}

// Catches live times that jump at a cut: a stream cut at a fraction of a millisecond sends its
// events back to back, each beginning where the previous one ended.
TEST(Writer, LiveAudioRunsOnAcrossCuts) {
    ScratchDir dir;
    std::vector<std::pair<double, size_t>> events;
    StreamWriter w("call", Directory::open(dir.path()), systemTimerScheduler(), nullptr,
                   std::make_unique<LiveAudio>(
                       "call", [&](std::span<const int16_t> pcm, double atMs, int64_t) {
                           events.emplace_back(atMs, pcm.size());
                           return true;
                       }));
    double end = kT + 0.37;
    for (int cut = 0; cut < 6; ++cut) {
        // 1001 samples a cut: 41.7 ms, never a whole millisecond.
        for (int piece = 0; piece < 7; ++piece) {
            end += 1000.0 * 143 / OUT_RATE;
            w.appendSamples(std::vector<float>(143, 0.1f), end);
        }
        w.take();
    }
    ASSERT_GE(events.size(), 6u);
    for (size_t i = 1; i < events.size(); ++i) {
        const double expected =
            events[i - 1].first + 1000.0 * double(events[i - 1].second) / OUT_RATE;
        EXPECT_NEAR(events[i].first, expected, 1e-6) << i;
    }
}

}  // namespace
}  // namespace tern
