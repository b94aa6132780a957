// Segments encoded while they record: the file a cut lists is the one a whole encode of the
// spool gives, and every case the file begun ahead cannot serve falls back to that encode.
#include "stream/progressive_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"
#include "event_capture.h"
#include "platform/audio_file.h"
#include "platform/dispatch.h"
#include "platform/private_file.h"
#include "scratch_dir.h"
#include "speech_echo.h"
#include "stream/segment_encoder.h"
#include "stream/stream_writer.h"

namespace tern {
namespace {

using testing::EventCapture;
using testing::ScratchDir;

constexpr double kT = 100000.0;

// Speech-like samples at `level` times the test speech's own amplitude.
std::vector<float> speech(size_t count, double level) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(level * testing::speechSample(static_cast<int64_t>(i), 24000));
    return out;
}

// Temporary files of segments in the directory: a file begun ahead, not yet closed.
size_t begunFiles(const std::filesystem::path& dir) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const auto target = temporaryTarget(entry.path().filename().string());
        if (target && parseSegmentFileName(*target)) ++n;
    }
    return n;
}

// A stream writer whose segments are encoded ahead on `encoder`, fed like a capture thread would
// feed it: in chunks of the given lengths, back to back on the time axis.
struct AheadWriter {
    SerialQueue encoder{"test.enc", SerialQueue::Priority::background};
    std::shared_ptr<BitBudgetGuard> guard = std::make_shared<BitBudgetGuard>();
    StreamWriter writer;
    double atMs = kT;

    AheadWriter(const std::string& stream, const std::filesystem::path& dir, bool gainStage)
        : writer(stream, Directory::open(dir), systemTimerScheduler(), guard, nullptr,
                 EncodeAhead{&encoder, gainStage}) {}

    void feed(const std::vector<float>& samples, const std::vector<size_t>& chunks) {
        size_t at = 0;
        for (size_t i = 0; at < samples.size(); ++i) {
            const size_t n = std::min(chunks[i % chunks.size()], samples.size() - at);
            atMs += 1000.0 * static_cast<double>(n) / OUT_RATE;
            writer.appendSamples(
                std::vector<float>(samples.begin() + static_cast<ptrdiff_t>(at),
                                   samples.begin() + static_cast<ptrdiff_t>(at + n)),
                atMs);
            at += n;
        }
        // The steps handed out so far are done.
        encoder.sync([] {});
    }

    // The cut, on the queue that runs the steps, as the recorder makes it.
    FinishResult cut(bool applyGain) {
        Take take = writer.take();
        FinishResult result;
        encoder.sync([&] { result = writer.finish(std::move(take), applyGain); });
        return result;
    }
};

// The same samples encoded whole in a directory of their own, as a cut without a file begun
// ahead makes them.
struct WholeEncode {
    ScratchDir dir;
    FinishedSegment segment;

    WholeEncode(const std::string& stream, const std::vector<float>& samples, bool applyGain,
                AacEncoder encoder = AacEncoder::NativeSteady) {
        StreamWriter w(stream, dir.path());
        w.appendSamples(samples, kT + 1000.0 * static_cast<double>(samples.size()) / OUT_RATE);
        Take take = w.take();
        segment = encodeTake(stream, Directory::open(dir.path()), take, applyGain, encoder);
    }
};

struct SameFileCase {
    const char* name;
    const char* stream;
    double level;  // of the test speech
    double seconds;
    std::vector<size_t> chunks;
    bool begunAhead;  // whether a file is begun before the cut
};

class EncodeAheadFile : public ::testing::TestWithParam<SameFileCase> {};

// Catches a file begun ahead that differs from a whole encode of the same samples (a sample lost
// or doubled where a step or the cut resumes, other settings, another length in the manifest),
// a gain-stage stream encoded ahead although its gain changes the samples, and temporary files
// left once the segment is listed.
TEST_P(EncodeAheadFile, IsTheFileAWholeEncodeGives) {
    const SameFileCase& c = GetParam();
    ScratchDir dir;
    const bool isMic = std::string(c.stream) == "mic";
    const std::vector<float> samples = speech(static_cast<size_t>(c.seconds * OUT_RATE), c.level);
    AheadWriter ahead(c.stream, dir.path(), isMic);
    ahead.feed(samples, c.chunks);
    EXPECT_EQ(begunFiles(dir.path()), c.begunAhead ? 1u : 0u);
    const FinishResult result = ahead.cut(isMic);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(begunFiles(dir.path()), 0u);

    const WholeEncode whole(c.stream, samples, isMic);
    const FinishedSegment& got = result.segments[0];
    EXPECT_EQ(got.sha256Base64, whole.segment.sha256Base64);
    EXPECT_EQ(got.durationMs, whole.segment.durationMs);
    EXPECT_EQ(got.gain, whole.segment.gain);
    EXPECT_EQ(got.payloadBitRate, whole.segment.payloadBitRate);
    EXPECT_EQ(got.durationMs,
              std::llround(1000.0 * static_cast<double>(samples.size()) / OUT_RATE));
    EXPECT_EQ(readAudioFile(got.path).channel0, readAudioFile(whole.segment.path).channel0);
}

INSTANTIATE_TEST_SUITE_P(
    EncodeAhead, EncodeAheadFile,
    ::testing::Values(
        // Uneven chunks: steps and the cut start mid-frame and mid-chunk.
        SameFileCase{"CallUnevenChunks", "call", 1.0, 37.3, {1000, 177013, 24000, 3, 91111}, true},
        SameFileCase{"CallOneChunkPerStep", "call", 1.0, 31.0, {240000}, true},
        // Shorter than a step: nothing is begun, the cut encodes it whole.
        SameFileCase{"CallShorterThanAStep", "call", 1.0, 9.5, {4800}, false},
        // Loud enough for gain 1: the microphone is encoded ahead too.
        SameFileCase{"MicAtUnityGain", "mic", 1.5, 25.0, {7777, 48000}, true},
        // Quiet speech that the gain lifts: never begun, encoded whole with its gain.
        SameFileCase{"MicWithGain", "mic", 0.2, 25.0, {7777, 48000}, false}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches a file begun with the steady encoder and finished after the bit budget fell back: the
// segment must be made whole by the encoder the guard chooses at the cut.
TEST(EncodeAhead, AFallbackOfTheEncoderMidSegmentEncodesItWhole) {
    ScratchDir dir;
    const std::vector<float> samples = speech(24 * OUT_RATE, 1.0);
    AheadWriter ahead("call", dir.path(), false);
    ahead.feed(samples, {96000});
    ASSERT_EQ(begunFiles(dir.path()), 1u);
    EventCapture events;
    FinishedSegment overspent;
    overspent.stream = "call";
    overspent.durationMs = 60000;
    overspent.level = 1.0f;
    overspent.payloadBitRate = 2.0 * OUT_BITRATE;
    ahead.guard->judge(overspent);
    ASSERT_EQ(ahead.guard->encoder(), AacEncoder::NativeFast);

    const FinishResult result = ahead.cut(false);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_EQ(begunFiles(dir.path()), 0u);
    const WholeEncode whole("call", samples, false, AacEncoder::NativeFast);
    EXPECT_EQ(result.segments[0].sha256Base64, whole.segment.sha256Base64);
}

// Catches a failure at the end of a file begun ahead that loses the segment or leaves its
// temporary file: the whole encode is tried, and when it fails too the take is kept with its
// spool and comes out whole, equal to a whole encode, at the next cut.
TEST(EncodeAhead, AFailedCutKeepsTheTakeAndItsSpool) {
    ScratchDir dir;
    // A directory at the segment's name: the file begun ahead cannot take it, nor can a whole
    // encode.
    std::filesystem::create_directories(dir.path() / "call-0000.m4a");
    const std::vector<float> samples = speech(21 * OUT_RATE, 1.0);
    AheadWriter ahead("call", dir.path(), false);
    ahead.feed(samples, {50000});
    ASSERT_EQ(begunFiles(dir.path()), 1u);
    EventCapture events;
    FinishResult failed = ahead.cut(false);
    EXPECT_TRUE(failed.segments.empty());
    EXPECT_EQ(events.named("error").size(), 1u);
    EXPECT_EQ(begunFiles(dir.path()), 0u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".call-0000.spool"));

    std::filesystem::remove(dir.path() / "call-0000.m4a");
    const FinishResult retried = ahead.cut(false);
    ASSERT_EQ(retried.segments.size(), 1u);
    const WholeEncode whole("call", samples, false);
    EXPECT_EQ(retried.segments[0].sha256Base64, whole.segment.sha256Base64);
    EXPECT_EQ(begunFiles(dir.path()), 0u);
}

// Catches a file begun for one take being used for another that reuses its spool's name, or one
// whose spool holds fewer samples than the file: neither may be claimed.
TEST(EncodeAhead, AClaimFitsOnlyItsOwnTake) {
    ScratchDir dir;
    const DirectoryRef directory = Directory::open(dir.path());
    SerialQueue queue("test.enc");
    auto encoder = std::make_shared<ProgressiveEncoder>("call", queue, nullptr);
    SpoolHeader header;
    header.stream = "call";
    header.startMs = kT;
    const FileAt spool{directory, spoolFileName("call", 0)};
    SpoolWriter writer(spool, header);
    const std::vector<float> samples = speech(ProgressiveEncoder::kStepSamples, 1.0);
    ASSERT_EQ(writer.append(samples), samples.size());
    const uint64_t n = samples.size();
    auto begin = [&](int64_t period) {
        queue.sync([&] { encoder->offer(period, 0, spool, n); });
        queue.sync([] {});
    };
    begin(0);
    EXPECT_FALSE(encoder->claim(0, 0, spool, n - 1, AacEncoder::NativeSteady));
    begin(1);
    EXPECT_FALSE(encoder->claim(2, 0, spool, n, AacEncoder::NativeSteady));
    EXPECT_EQ(begunFiles(dir.path()), 0u);
    // A step of a take already claimed is ignored.
    begin(2);
    EXPECT_EQ(begunFiles(dir.path()), 0u);
    begin(3);
    const auto claimed = encoder->claim(3, 0, spool, n, AacEncoder::NativeSteady);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->written, n);
}

}  // namespace
}  // namespace tern
