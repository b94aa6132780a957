// The call's encoded spool: a cut that hands over the frames of exactly the file a whole encode
// makes, a recovery of the same file from a spool whose encode was cut off, and a kill or power
// cut at any byte of any write-out leaving a spool that gives back what it promised.
#include "stream/spool_journal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "stream/segment_spool.h"
#include "stream/take.h"
#include "stream/take_encoder.h"

namespace tern {
namespace {

using testing::ScratchDir;

double clockAtZero() {
    return 0.0;
}

std::vector<float> voiceLike(size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 2.0 * t);
        out[i] = static_cast<float>(envelope * (0.2 * std::sin(2 * M_PI * 230 * t) +
                                                0.04 * std::sin(2 * M_PI * 1650 * t + 0.4)));
    }
    return out;
}

std::vector<unsigned char> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::vector<float> samplesOf(const FileAt& file, const SpoolJournalInfo& info) {
    const SampleSource source = spoolJournalSamples(file, info);
    std::vector<float> out(info.samples + 7);
    size_t at = 0;
    while (size_t n = source(std::span<float>(out).subspan(at)))
        at += n;
    out.resize(at);
    return out;
}

// Catches a segment file made from the spool's frames that is not the whole encode's byte for
// byte (its digest would differ from what the writer makes of the same samples), a spool that
// is a second full copy of the samples, levels that are not the samples', and a recovery of a
// spool whose encode a kill cut off that makes another file than the live cut would.
TEST(EncodedSpool, CutHandsOverTheFramesOfTheWholeEncode) {
    ScratchDir dir;
    const DirectoryRef d = Directory::open(dir.path());
    auto guard = std::make_shared<BitBudgetGuard>();
    SegmentSpool spool("call", d, clockAtZero, nullptr, false, SpoolForm::Float32, guard);
    const std::vector<float> samples = voiceLike(24000 * 7 + 123);
    spool.begin(1000.0);
    for (size_t at = 0; at < samples.size(); at += 4800) {
        spool.add(std::span<const float>(samples).subspan(
            at, std::min<size_t>(4800, samples.size() - at)));
        if (at % 9600 == 0) spool.flush();
    }
    spool.flush();
    const auto spoolBytes = std::filesystem::file_size(dir.path() / ".call-0000.spool");
    // 48 kbit/s of frames and a short tail, not 4 bytes a sample.
    EXPECT_LT(spoolBytes, samples.size() / 2) << spoolBytes;

    const Take take = spool.cut();
    ASSERT_TRUE(take.encoded);
    EXPECT_TRUE(take.encodedEnded);
    EXPECT_EQ(take.spooled, samples.size());
    EXPECT_TRUE(take.heldFrames.empty());
    EXPECT_EQ(take.levels.loud, levels(samples).loud);

    // What recovery finds when a kill comes while the segment file is written.
    std::string problem;
    const std::optional<Take> found = takeFromSpool(take.spool, &problem);
    ASSERT_TRUE(found) << problem;
    EXPECT_TRUE(found->encodedEnded);
    EXPECT_EQ(found->spooled, samples.size());
    EXPECT_EQ(found->levels.loud, take.levels.loud);
    EXPECT_EQ(found->levels.quiet, take.levels.quiet);

    const FinishedSegment live = encodeTake("call", d, take, false);
    std::filesystem::create_directory(dir.path() / "whole");
    const DirectoryRef whole = Directory::open(dir.path() / "whole");
    size_t at = 0;
    const EncodedFile reference = encodeFile(
        [&](std::span<float> out) {
            const size_t n = std::min(out.size(), samples.size() - at);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
            at += n;
            return n;
        },
        FileAt{whole, "call-0000.m4a"}, AacEncoder::NativeSteady);
    EXPECT_EQ(live.sha256Base64, reference.sha256Base64);
    EXPECT_EQ(live.durationMs, 7005);

    std::filesystem::remove(dir.path() / "call-0000.m4a");
    const FinishedSegment recovered = encodeTake("call", d, *found, false);
    EXPECT_EQ(recovered.sha256Base64, reference.sha256Base64);
}

// The spool's bytes after each step of a segment's life: made, each write-out, the cut's end.
struct Steps {
    std::vector<std::vector<unsigned char>> bytes;
    std::vector<uint64_t> fed;  // samples taken in by then
};

Steps recordSteps(const ScratchDir& dir, const std::vector<float>& samples, size_t step) {
    Steps out;
    const FileAt file{Directory::open(dir.path()), ".call-0000.spool"};
    SpoolHeader header;
    header.stream = "call";
    header.startMs = 500.0;
    SpoolJournal journal(file, header);
    EXPECT_TRUE(journal.ok());
    auto snap = [&] {
        out.bytes.push_back(fileBytes(file.path()));
        out.fed.push_back(journal.samples());
    };
    snap();
    for (size_t at = 0; at < samples.size(); at += step) {
        journal.add(
            std::span<const float>(samples).subspan(at, std::min(step, samples.size() - at)));
        EXPECT_TRUE(journal.writeOut());
        snap();
    }
    EXPECT_TRUE(journal.finish(levels(samples)));
    snap();
    std::filesystem::remove(file.path());
    return out;
}

// Catches a write-out that a kill (or a power cut that keeps only some of its pages) leaves
// unreadable or misread: a tail that does not belong to the frames before it, frames taken from
// a torn record, the samples of the last write-out that completed lost beyond the tail that the
// torn one overwrote, and a tail that does not give back the very samples. Every step: before
// the first frame (only a tail), in the middle of a frame, between the frames and the tail,
// and in the cut's end.
TEST(EncodedSpool, EveryKillLeavesWhatTheLastWriteOutPromised) {
    ScratchDir dir;
    const std::vector<float> samples = voiceLike(24000 * 2 + 500);
    const Steps steps = recordSteps(dir, samples, 6000);
    const FileAt file{Directory::open(dir.path()), ".call-0000.spool"};
    // What the encoder may still hold back: the frame in progress and the one it waits on.
    constexpr uint64_t kHeldBack = 3 * 1024;
    uint64_t checked = 0;
    for (size_t k = 1; k < steps.bytes.size(); ++k) {
        const auto& before = steps.bytes[k - 1];
        const auto& after = steps.bytes[k];
        writeBytes(file.path(), before);
        const std::optional<SpoolJournalInfo> durable = readSpoolJournal(file);
        ASSERT_TRUE(durable);
        const bool last = k + 1 == steps.bytes.size();
        for (size_t cut = SPOOL_HEADER_BYTES; cut <= after.size();
             cut += cut + 53 < after.size() ? 53 : 1) {
            std::vector<unsigned char> torn(after.begin(),
                                            after.begin() + static_cast<std::ptrdiff_t>(cut));
            if (before.size() > cut)
                torn.insert(torn.end(), before.begin() + static_cast<std::ptrdiff_t>(cut),
                            before.end());
            writeBytes(file.path(), torn);
            std::string problem;
            const std::optional<SpoolJournalInfo> info = readSpoolJournal(file, &problem);
            ASSERT_TRUE(info) << "step " << k << " byte " << cut << ": " << problem;
            SCOPED_TRACE("step " + std::to_string(k) + " byte " + std::to_string(cut));
            ASSERT_LE(info->samples, steps.fed[k]);
            ASSERT_GE(info->samples + kHeldBack, durable->samples);
            if (cut == after.size()) {
                if (last) {
                    ASSERT_EQ(info->endSamples, samples.size());
                } else {
                    ASSERT_EQ(info->samples, steps.fed[k]);
                }
            }
            if (cut % 5 != 0 && cut != after.size()) continue;
            // The samples given back: the frames' decoded, then the tail's, bit for bit.
            const std::vector<float> back = samplesOf(file, *info);
            ASSERT_EQ(back.size(), info->samples);
            const uint64_t tailFrom = info->samples - info->tailCount;
            for (uint64_t i = tailFrom; i < info->samples; ++i)
                ASSERT_EQ(back[i], samples[i]) << i;
            double error = 0.0;
            double power = 0.0;
            for (uint64_t i = 0; i < tailFrom; ++i) {
                error += std::pow(back[i] - samples[i], 2);
                power += std::pow(samples[i], 2);
            }
            if (tailFrom > 0) {
                ASSERT_GT(10 * std::log10(power / error), 30.0);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 100u);
}

// Catches a tail that runs on unbounded (a second copy of the samples after all) and a spool
// whose first write-out, before the encoder gives back a frame, holds nothing to recover.
TEST(EncodedSpool, TailHoldsOnlyWhatNoFrameHolds) {
    ScratchDir dir;
    const std::vector<float> samples = voiceLike(24000 * 3);
    const Steps steps = recordSteps(dir, samples, 700);
    const FileAt file{Directory::open(dir.path()), ".call-0000.spool"};
    writeBytes(file.path(), steps.bytes[1]);
    auto info = readSpoolJournal(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->frames, 0u);
    EXPECT_EQ(info->samples, 700u);
    for (size_t k = 1; k + 1 < steps.bytes.size(); ++k) {
        writeBytes(file.path(), steps.bytes[k]);
        info = readSpoolJournal(file);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->samples, steps.fed[k]);
        EXPECT_LE(info->tailCount, 3u * 1024) << k;
    }
}

}  // namespace
}  // namespace tern
