// The take encoder: a failed encode keeps its take and spool and is tried again first; the
// samples only memory holds reach a spool on request; given-up takes free their numbers.
#include "stream/take_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio_test_util.h"
#include "event_capture.h"
#include "platform/audio_file.h"

namespace tern {
namespace {

using testing::EventCapture;
using testing::ScratchDir;

// An opener that refuses the first `failures` files, then opens them as the recorder would.
struct FlakyOpener {
    std::shared_ptr<int> failures;
    std::unique_ptr<AudioFileWriter> operator()(const FileAt& file,
                                                const AacFileSettings& settings) const {
        if (*failures > 0) {
            --*failures;
            throw AudioFileError("refused for the test");
        }
        return openAacFileForWriting(file, settings);
    }
};

Take heldTake(int64_t index, size_t count) {
    Take take;
    take.index = index;
    take.period = index;
    take.start = 1000.0 * static_cast<double>(index);
    take.held = testing::sine(count, 440.0, 24000.0, 0.1f);
    LevelAccumulator acc;
    acc.add(take.held);
    take.levels = acc.result();
    return take;
}

struct RetryCase {
    const char* name;
    int failures;           // opens refused before one succeeds
    size_t pendingBetween;  // takes waiting after the first two finishes
};

class TakeEncoderRetry : public ::testing::TestWithParam<RetryCase> {};

// Catches a failed take lost, reported as nothing, encoded after the take that followed it, or
// encoded twice once it succeeds.
TEST_P(TakeEncoderRetry, RetriesFailedTakesFirstAndInOrder) {
    const RetryCase& c = GetParam();
    ScratchDir dir;
    EventCapture events;
    TakeEncoder encoder("mic", Directory::open(dir.path()), nullptr, nullptr, nullptr,
                        FlakyOpener{std::make_shared<int>(c.failures)});
    std::vector<int64_t> listed;
    std::vector<int64_t> durations;
    for (int64_t index = 0; index < 3; ++index) {
        const FinishResult done = encoder.finish(heldTake(index, 12000), false);
        for (const FinishedSegment& seg : done.segments) {
            listed.push_back(seg.index);
            durations.push_back(seg.durationMs);
        }
        if (index == 1) {
            EXPECT_EQ(encoder.pendingCount(), c.pendingBetween);
        }
    }
    EXPECT_EQ(listed, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(encoder.pendingCount(), 0u);
    EXPECT_EQ(events.named("error").size(), static_cast<size_t>(c.failures));
    for (const auto& error : events.named("error"))
        EXPECT_EQ(error["code"], "encode_failed");
    EXPECT_EQ(durations, (std::vector<int64_t>{500, 500, 500}));
    EXPECT_FALSE(readAudioFile(dir.path() / "mic-0000.m4a").channel0.empty());
}

INSTANTIATE_TEST_SUITE_P(TakeEncoder, TakeEncoderRetry,
                         ::testing::Values(RetryCase{"NoFailure", 0, 0},
                                           RetryCase{"FirstFailsOnce", 1, 0},
                                           RetryCase{"BothFailOnce", 3, 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches a take with no samples kept pending (it would block every later cut), and the
// blocked flag lost when no segment comes out.
TEST(TakeEncoder, ATakeWithoutSamplesEncodesNothing) {
    ScratchDir dir;
    TakeEncoder encoder("call", Directory::open(dir.path()), nullptr);
    Take empty;
    empty.blocked = true;
    const FinishResult done = encoder.finish(std::move(empty), false);
    EXPECT_TRUE(done.segments.empty());
    EXPECT_TRUE(done.blocked);
    EXPECT_EQ(encoder.pendingCount(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Catches samples only in memory never reaching a spool (a later recovery would miss them),
// a spool that does not say which segment it is, and given-up takes that keep their numbers.
TEST(TakeEncoder, SpoolsWhatOnlyMemoryHoldsAndForgetsOnRequest) {
    ScratchDir dir;
    EventCapture events;
    TakeEncoder encoder("mic", Directory::open(dir.path()), nullptr, nullptr, nullptr,
                        FlakyOpener{std::make_shared<int>(10)});
    encoder.finish(heldTake(3, 4800), true);
    encoder.finish(heldTake(4, 2400), true);
    ASSERT_EQ(encoder.pendingCount(), 2u);
    EXPECT_TRUE(encoder.pendingSpools().empty());
    EXPECT_EQ(encoder.spoolPending(), 0u);
    EXPECT_EQ(encoder.pendingSpools(),
              (std::vector<std::string>{".mic-0003.spool", ".mic-0004.spool"}));
    const auto info = readSpoolInfo({Directory::open(dir.path()), ".mic-0003.spool"});
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->count, 4800u);
    EXPECT_EQ(info->header.index, 3);
    EXPECT_EQ(info->header.startMs, 3000.0);
    EXPECT_EQ(encoder.forgetFailed(), std::optional<int64_t>(3));
    EXPECT_EQ(encoder.pendingCount(), 0u);
    EXPECT_EQ(encoder.forgetFailed(), std::nullopt);
}

}  // namespace
}  // namespace tern
