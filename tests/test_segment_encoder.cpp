// Segment encoding: chunking, naming, the digest of the bytes on disk, and files that an
// independent decoder reads as AAC-LC, 24 kHz mono, 48 kbit/s, starting at the first sample.
#include "stream/segment_encoder.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "event_capture.h"
#include "platform/audio_file.h"
#include "stream/finished_segment.h"
#include "stream/stream_writer.h"

namespace tern {
namespace {

using testing::ScratchDir;

// Records the chunk sizes and writes a small file on close so that read-back has bytes.
class ChunkRecorder final : public AudioFileWriter {
  public:
    ChunkRecorder(std::filesystem::path file, std::vector<size_t>& chunks, size_t failAt)
        : file_(std::move(file)), chunks_(chunks), failAt_(failAt) {}
    void write(std::span<const float> samples) override {
        if (chunks_.size() == failAt_) throw AudioFileError("disk full");
        chunks_.push_back(samples.size());
    }
    void close() override { std::ofstream(file_, std::ios::binary) << "chunks:" << chunks_.size(); }
    uint64_t payloadBytes() const override { return 0; }

  private:
    std::filesystem::path file_;
    std::vector<size_t>& chunks_;
    size_t failAt_;
};

struct ChunkCase {
    const char* name;
    size_t samples;
    std::vector<size_t> chunks;
};

class EncodeChunking : public ::testing::TestWithParam<ChunkCase> {};

// Catches chunks larger than 8192 frames, lost remainders and an extra empty chunk.
TEST_P(EncodeChunking, HandsTheWriterAtMost8192Frames) {
    ScratchDir dir;
    std::vector<size_t> chunks;
    std::vector<float> samples(GetParam().samples, 0.1f);
    std::string digest =
        encode(samples, dir.path() / "x.m4a", [&](const FileAt& f, const AacFileSettings& s) {
            EXPECT_EQ(s.sampleRate, 24000.0);
            EXPECT_EQ(s.channels, 1);
            EXPECT_EQ(s.bitRate, 48000);
            return std::make_unique<ChunkRecorder>(f.path(), chunks, SIZE_MAX);
        });
    EXPECT_EQ(chunks, GetParam().chunks);
    EXPECT_EQ(digest.size(), 44u);
}

INSTANTIATE_TEST_SUITE_P(Encode, EncodeChunking,
                         ::testing::Values(ChunkCase{"TwoAndARemainder", 20000, {8192, 8192, 3616}},
                                           ChunkCase{"ExactlyOne", 8192, {8192}},
                                           ChunkCase{"OneOver", 8193, {8192, 1}},
                                           ChunkCase{"OneSample", 1, {1}}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches a write failure that is swallowed and reported as a digest.
TEST(Encode, WriteFailureIsReported) {
    ScratchDir dir;
    std::vector<size_t> chunks;
    std::vector<float> samples(20000, 0.1f);
    EXPECT_THROW(encode(samples, dir.path() / "x.m4a",
                        [&](const FileAt& f, const AacFileSettings&) {
                            return std::make_unique<ChunkRecorder>(f.path(), chunks, 1);
                        }),
                 AudioFileError);
    EXPECT_EQ(chunks.size(), 1u);
}

struct NameCase {
    const char* stream;
    int64_t index;
    const char* name;
};

class SegmentName : public ::testing::TestWithParam<NameCase> {};

// Catches truncation past four digits and missing zero padding.
TEST_P(SegmentName, PadsToFourDigitsNeverTruncates) {
    EXPECT_EQ(segmentFileName(GetParam().stream, GetParam().index), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Encode, SegmentName,
                         ::testing::Values(NameCase{"mic", 0, "mic-0000.m4a"},
                                           NameCase{"call", 12, "call-0012.m4a"},
                                           NameCase{"mic", 9999, "mic-9999.m4a"},
                                           NameCase{"mic", 10000, "mic-10000.m4a"},
                                           NameCase{"gap", 12345, "gap-12345.m4a"}),
                         [](const auto& param) {
                             return std::string(param.param.stream) +
                                    std::to_string(param.param.index);
                         });

// Speech-like test signal: a few harmonics under a syllable-rate envelope, with pauses.
std::vector<float> speechLike(size_t n, uint32_t seed = 7) {
    std::vector<float> s(n);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (size_t i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / 24000.0;
        double env = std::max(0.0, std::sin(2 * std::numbers::pi * 3.0 * t));
        double v = 0.2 * std::sin(2 * std::numbers::pi * 180 * t) +
                   0.1 * std::sin(2 * std::numbers::pi * 360 * t + 0.3) +
                   0.05 * std::sin(2 * std::numbers::pi * 1250 * t + 1.1);
        s[i] = static_cast<float>(env * v) + noise(rng);
    }
    return s;
}

// Catches a digest over the samples or over a stale file instead of the bytes on disk.
TEST(Encode, DigestIsTheSha256OfTheFileOnDisk) {
    ScratchDir dir;
    const auto file = dir.path() / "mic-0000.m4a";
    std::string digest = encode(speechLike(24000), file);
    auto independent = testing::runCommand("openssl dgst -sha256 -binary " + testing::quoted(file) +
                                           " | base64 -w0");
    ASSERT_EQ(independent.status, 0);
    EXPECT_EQ(digest, independent.out);
    EXPECT_EQ(digest.size(), 44u);
    EXPECT_EQ(digest.back(), '=');
}

// Catches a file that is appended to or partly overwritten instead of replaced.
TEST(Encode, ReplacesAnExistingFile) {
    ScratchDir dir;
    const auto file = dir.path() / "call-0000.m4a";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'x');
    encode(speechLike(24000), file);
    EXPECT_LT(std::filesystem::file_size(file), 20000u);
    EXPECT_FALSE(testing::probeStream(file).is_null());
}

// Catches failures (a missing directory, a full disk) reported as success.
TEST(Encode, OpenAndWriteFailuresThrowWithADescription) {
    ScratchDir dir;
    std::vector<float> samples(48000, 0.1f);
    try {
        encode(samples, dir.path() / "missing" / "mic-0000.m4a");
        ADD_FAILURE() << "encoding into a missing directory succeeded";
    } catch (const AudioFileError& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
    }
    // A write cut short by a file-size limit (EFBIG, the signal ignored) is a failure too, and
    // leaves no file under the name.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(encode(samples, dir.path() / "mic-0001.m4a"), AudioFileError);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Catches a segment written through a link planted at its name (the link's target overwritten
// with audio), a FIFO at its name hanging the encode, or a segment readable by others.
TEST(Encode, NeverWritesThroughPlantedNamesAndKeepsFilesPrivate) {
    ScratchDir dir;
    ScratchDir elsewhere;
    const auto victim = elsewhere.path() / "victim";
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, dir.path() / "call-0000.m4a");
    ASSERT_EQ(mkfifo((dir.path() / "mic-0000.m4a").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "mic-0001.m4a");
    for (const char* name : {"call-0000.m4a", "mic-0000.m4a", "mic-0001.m4a"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(encode(speechLike(24000), dir.path() / name), AudioFileNameTaken);
    }
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_TRUE(std::filesystem::is_fifo(dir.path() / "mic-0000.m4a"));
    // Nothing but the planted names and the new file: no temporary file is left behind.
    const mode_t oldMask = umask(0);
    encode(speechLike(24000), dir.path() / "mic-0002.m4a");
    umask(oldMask);
    EXPECT_EQ(std::filesystem::status(dir.path() / "mic-0002.m4a").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              4);
}

// Catches an encoder handle that leaks when its set-up fails after it exists (the
// leak-checking sanitizer run sees it) and a refused format that leaves a file behind: 7350 Hz
// is in the MPEG-4 rate table, but VisualOn's encoder refuses it at 48000 bit/s.
TEST(Encode, RefusedFormatThrowsAndLeavesNothing) {
    ScratchDir dir;
    const auto file = dir.path() / "mic-0000.m4a";
    AacFileSettings settings;
    settings.sampleRate = 7350.0;
    settings.encoder = AacEncoder::VisualOn;
    EXPECT_THROW(openAacFileForWriting(fileAt(file), settings), AudioFileError);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Best alignment of `decoded` against `original` within +-maxLag samples.
long bestLag(const std::vector<float>& original, const std::vector<float>& decoded, long maxLag) {
    long best = 0;
    double bestScore = -std::numeric_limits<double>::infinity();
    // The first two seconds suffice to see a shift at the start.
    const long n = static_cast<long>(std::min({original.size(), decoded.size(), size_t{48000}}));
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double score = 0.0;
        for (long i = maxLag; i < n - maxLag; ++i)
            score += original[i] * decoded[i + lag];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

struct FileCase {
    const char* name;
    size_t samples;
    int content;  // 0 silence, 1 speech-like, 2 full-scale noise with NaN and infinities
};

class EncodedFile : public ::testing::TestWithParam<FileCase> {};

std::vector<float> content(const FileCase& c) {
    if (c.content == 0) return std::vector<float>(c.samples, 0.0f);
    std::vector<float> s = speechLike(c.samples);
    if (c.content == 2) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.5f, 1.5f);
        for (float& v : s)
            v = u(rng);
        s[100] = std::numeric_limits<float>::quiet_NaN();
        s[200] = std::numeric_limits<float>::infinity();
        s[300] = -std::numeric_limits<float>::infinity();
    }
    return s;
}

// Catches a wrong codec, rate, channel count or profile, a bit rate that strays from 48 kbit/s on
// sound (silence may take less), encoder delay left in front of the audio, and a duration that is
// not the samples encoded.
TEST_P(EncodedFile, DecodesAsAacLcAt24kMonoFromTheFirstSample) {
    ScratchDir dir;
    const auto file = dir.path() / "seg.m4a";
    std::vector<float> samples = content(GetParam());
    encode(samples, file);

    auto stream = testing::probeStream(file);
    ASSERT_FALSE(stream.is_null());
    EXPECT_EQ(stream["codec_name"], "aac");
    EXPECT_EQ(stream["profile"], "LC");
    EXPECT_EQ(stream["sample_rate"], "24000");
    EXPECT_EQ(stream["channels"], 1);
    const double bitRate = std::stod(stream["bit_rate"].get<std::string>());
    if (GetParam().content == 0) {
        EXPECT_LT(bitRate, 48000.0);
    } else {
        EXPECT_NEAR(bitRate, 48000.0, 1500.0);
    }
    EXPECT_EQ(stream["duration_ts"], static_cast<int64_t>(samples.size()));
    EXPECT_EQ(std::stod(stream["start_time"].get<std::string>()), 0.0);

    std::vector<float> decoded = testing::ffmpegDecode(file);
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(samples.size()), 1024.0);
    if (GetParam().content == 1) {
        EXPECT_EQ(bestLag(samples, decoded, 2048), 0) << "decoded audio is shifted";
    }
    if (GetParam().content == 0) {
        for (float v : decoded)
            ASSERT_EQ(v, 0.0f);
    }
    for (float v : decoded)
        ASSERT_TRUE(std::isfinite(v));

    // Our own reader, used by the self-test, sees the same audio.
    DecodedAudio ours = readAudioFile(file);
    EXPECT_EQ(ours.sampleRate, 24000.0);
    EXPECT_EQ(ours.channels, 1);
    EXPECT_EQ(ours.channel0.size(), decoded.size());
}

INSTANTIATE_TEST_SUITE_P(Encode, EncodedFile,
                         ::testing::Values(FileCase{"Silence3s", 72000, 0},
                                           FileCase{"Speech10s", 240000, 1},
                                           FileCase{"SpeechOddLength", 24000 * 3 + 17, 1},
                                           FileCase{"NoiseWithNonFinite", 48000, 2}),
                         [](const auto& param) { return std::string(param.param.name); });

// The encoder a file is written with, whatever the segment encoder asks for.
AudioFileOpener with(AacEncoder encoder) {
    return [encoder](const FileAt& file, const AacFileSettings& asked) {
        AacFileSettings s = asked;
        s.encoder = encoder;
        return openAacFileForWriting(file, s);
    };
}

class EveryEncoder : public ::testing::TestWithParam<AacEncoder> {};

// Catches an encoder whose delay is not the one the container declares (decoded audio shifted)
// or whose flush loses or adds samples: the benchmark compares every one sample by sample.
TEST_P(EveryEncoder, StartsAtTheFirstSampleAndKeepsTheLength) {
    ScratchDir dir;
    const auto file = dir.path() / "seg.m4a";
    std::vector<float> samples = speechLike(24000 * 3 + 17);
    encode(samples, file, with(GetParam()));
    auto stream = testing::probeStream(file);
    ASSERT_FALSE(stream.is_null());
    EXPECT_EQ(stream["duration_ts"], static_cast<int64_t>(samples.size()));
    EXPECT_EQ(std::stod(stream["start_time"].get<std::string>()), 0.0);
    std::vector<float> decoded = readAudioFile(file).channel0;
    EXPECT_EQ(bestLag(samples, decoded, 2048), 0) << "decoded audio is shifted";
}

INSTANTIATE_TEST_SUITE_P(Encode, EveryEncoder,
                         ::testing::Values(AacEncoder::NativeSteady, AacEncoder::NativeFast,
                                           AacEncoder::NativeTwoLoop, AacEncoder::VisualOn),
                         [](const auto& param) -> std::string {
                             switch (param.param) {
                                 case AacEncoder::NativeSteady:
                                     return "NativeSteady";
                                 case AacEncoder::NativeFast:
                                     return "NativeFast";
                                 case AacEncoder::NativeTwoLoop:
                                     return "NativeTwoLoop";
                                 case AacEncoder::VisualOn:
                                     return "VisualOn";
                             }
                             return "Unknown";
                         });

// Speech over a steady noise floor: enough detail to use every bit the encoder is allowed.
std::vector<float> busySpeech(size_t n) {
    std::vector<float> s = speechLike(n, 9);
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& v : s)
        v += noise(rng);
    return s;
}

// Catches a rate loop that saves up what a long pause leaves unspent and spends it on the speech
// after it, so that a segment's speech comes out at up to twice the bit rate.
TEST(Encode, APauseDoesNotBuyTheSpeechAfterItABurst) {
    ScratchDir dir;
    std::vector<float> speech = busySpeech(24000 * 10);
    std::vector<float> pauseThenSpeech(24000 * 60, 0.0f);
    pauseThenSpeech.insert(pauseThenSpeech.end(), speech.begin(), speech.end());
    encode(speech, dir.path() / "speech.m4a");
    encode(pauseThenSpeech, dir.path() / "pause.m4a");
    const double alone = static_cast<double>(std::filesystem::file_size(dir.path() / "speech.m4a"));
    const double after = static_cast<double>(std::filesystem::file_size(dir.path() / "pause.m4a"));
    // The pause itself costs a few kilobytes of near-empty frames.
    EXPECT_LT(after, alone * 1.15 + 10000);
}

// The stand-in for an FFmpeg whose fast coder no longer reads the per-frame rate: whatever the
// bit rate the loop asks for, its frames come out at its own fixed rate.
class IgnoresThePerFrameRate final : public AudioFileWriter {
  public:
    IgnoresThePerFrameRate(std::filesystem::path file, double bitRate)
        : file_(std::move(file)), bitRate_(bitRate) {}
    void write(std::span<const float> samples) override { samples_ += samples.size(); }
    void close() override { std::ofstream(file_, std::ios::binary) << "frames"; }
    uint64_t payloadBytes() const override {
        return static_cast<uint64_t>(bitRate_ / 8.0 * static_cast<double>(samples_) / 24000.0);
    }

  private:
    std::filesystem::path file_;
    double bitRate_;
    size_t samples_ = 0;
};

struct BudgetCase {
    const char* name;
    double spentBitRate;  // what the stand-in's frames come to
    double seconds;
    float amplitude;
    bool fallsBack;
};

class BitBudget : public ::testing::TestWithParam<BudgetCase> {};

// Catches a guard that misses an encoder no longer held to the budget (the recording would run
// on at its rate, unnoticed), that reports it more than once or does not switch the recording's
// later segments to FFmpeg's own rate control, or that falls back on a segment that proves
// nothing: a small overshoot, quiet content, a short segment, or simple content spending less.
TEST_P(BitBudget, FallsBackOnceWhenSpeechLevelContentOverspends) {
    const BudgetCase& c = GetParam();
    ScratchDir dir;
    testing::EventCapture events;
    BitBudgetGuard guard;
    std::vector<AacEncoder> asked;
    auto open = [&](const FileAt& f, const AacFileSettings& settings) {
        asked.push_back(settings.encoder);
        return std::make_unique<IgnoresThePerFrameRate>(f.path(), c.spentBitRate);
    };
    for (int64_t index = 0; index < 3; ++index) {
        Take take;
        take.index = index;
        take.start = 1000.0 * static_cast<double>(index);
        take.held = testing::sine(size_t(c.seconds * 24000.0), 300.0, 24000.0, c.amplitude);
        take.levels = levels(take.held);
        guard.judge(
            encodeTake("call", Directory::open(dir.path()), take, false, guard.encoder(), open));
    }
    const auto fallbacks = events.named("encoder_fallback");
    if (!c.fallsBack) {
        EXPECT_TRUE(fallbacks.empty());
        EXPECT_EQ(asked, std::vector<AacEncoder>(3, AacEncoder::NativeSteady));
        return;
    }
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_EQ(fallbacks[0]["stream"], "call");
    EXPECT_EQ(fallbacks[0]["index"], 0);
    EXPECT_NEAR(fallbacks[0]["kbps"].get<double>(), c.spentBitRate / 1000.0, 0.1);
    EXPECT_EQ(asked, (std::vector<AacEncoder>{AacEncoder::NativeSteady, AacEncoder::NativeFast,
                                              AacEncoder::NativeFast}));
}

INSTANTIATE_TEST_SUITE_P(Encode, BitBudget,
                         ::testing::Values(BudgetCase{"OverspendsSpeech", 64000, 12, 0.1f, true},
                                           BudgetCase{"WithinTenPercent", 52000, 12, 0.1f, false},
                                           BudgetCase{"QuietContent", 64000, 12, 0.001f, false},
                                           BudgetCase{"ShortSegment", 64000, 5, 0.1f, false},
                                           BudgetCase{"SimpleContentUnderspends", 22000, 12, 0.1f,
                                                      false}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tern
