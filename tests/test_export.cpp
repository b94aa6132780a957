// Export of a recording to one WAV or FLAC file: segments made by the real writer, encoder and
// manifest, with a hole and a pause, clicks placed in both streams, and the output read back by
// ffmpeg as an independent judge.
#include "recording/export.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "click.h"
#include "event_capture.h"
#include "platform/audio_file.h"
#include "recorder_process.h"
#include "recording/manifest.h"
#include "stream/finished_segment.h"
#include "stream/stream_writer.h"

namespace tern {
namespace {

using testing::EventCapture;
using testing::ScratchDir;

constexpr double kT = 700000.0;

// Where the clicks of the recording below begin, in samples at 24 kHz from its first sample.
constexpr int64_t kCallClick0 = 6000;           // call segment 0, 250 ms in
constexpr int64_t kCallClick1 = 72000 + 12000;  // call segment 1, after the hole
constexpr int64_t kMicClick0 = 12000 + 24000;   // mic segment 0, which starts 500 ms late
constexpr int64_t kMicClick1 = 72000 + 18000;   // mic segment 1, after the pause
constexpr int64_t kTotalMs = 4000;

std::vector<float> withClick(size_t n, int64_t at) {
    std::vector<float> s = testing::sine(n, 220.0, 24000.0, 0.02f);
    for (int64_t k = 0; k < testing::clickLength(24000.0); ++k)
        s[size_t(at + k)] += float(0.5 * testing::clickSample(k, 24000.0));
    return s;
}

// Lists one segment of `samples` whose last sample ends at `endMs`.
void addSegment(Manifest& manifest, const std::filesystem::path& dir, StreamWriter& writer,
                const std::string& stream, const std::vector<float>& samples, double endMs) {
    writer.appendSamples(samples, endMs);
    Take take = writer.take();
    FinishedSegment seg = encodeTake(stream, Directory::open(dir), take, stream == "mic");
    manifest.add(segmentEntry(seg, false, false, 0));
}

// Call: [0, 1 s), a hole (the call application was gone), [3 s, 4 s). Microphone: [0.5 s,
// 2.5 s), a pause from 2.5 s to 3 s, [3 s, 4 s). Times on the recorder's clock from kT.
void clickRecording(const std::filesystem::path& dir) {
    Manifest manifest(dir, kT, 1.7e12, std::nullopt, std::nullopt, Json{{"mode", "all"}});
    StreamWriter call("call", dir);
    StreamWriter mic("mic", dir);
    addSegment(manifest, dir, call, "call", withClick(24000, kCallClick0), kT + 1000);
    addSegment(manifest, dir, mic, "mic", withClick(48000, kMicClick0 - 12000), kT + 2500);
    manifest.pauseFrom(kT + 2500);
    manifest.pauseTo(kT + 3000);
    addSegment(manifest, dir, call, "call", withClick(24000, kCallClick1 - 72000), kT + 4000);
    addSegment(manifest, dir, mic, "mic", withClick(24000, kMicClick1 - 72000), kT + 4000);
    manifest.finish(Json{{"call", 2}, {"mic", 2}}, 1.7e12 + 4000);
}

bool silentBetween(const std::vector<float>& x, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
        if (x[size_t(i)] != 0.0f) return false;
    }
    return true;
}

struct ExportCase {
    const char* name;
    const char* file;
    int rate;
    ExportStreams streams;
};

class ExportPlacement : public ::testing::TestWithParam<ExportCase> {};

// Catches a segment placed off its listed time (by a decoder's padding, a resampler's delay, a
// rounding), a hole or pause that is not silence, a file longer or shorter than the recording,
// a channel in the wrong place, and an output that is not private.
TEST_P(ExportPlacement, PutsEveryClickAtItsSample) {
    const ExportCase& c = GetParam();
    ScratchDir dir;
    clickRecording(dir.path());
    const auto out = dir.path() / c.file;
    EventCapture events;
    ExportOptions options{dir.path(), out, SoundFileFormat::Wav, c.streams, c.rate};
    if (out.extension() == ".flac") options.format = SoundFileFormat::Flac;
    ASSERT_EQ(exportRecording(options), 0) << (events.lines.empty() ? "" : events.lines.back());

    int rate = 0;
    const auto channels = testing::ffmpegDecodeChannels(out, &rate);
    EXPECT_EQ(rate, c.rate);
    const size_t expectedChannels = c.streams == ExportStreams::Both ? 2 : 1;
    ASSERT_EQ(channels.size(), expectedChannels);
    const int64_t perMs = c.rate / 1000;
    for (const auto& channel : channels)
        EXPECT_EQ(int64_t(channel.size()), kTotalMs * perMs);

    // At 16 kHz every click sits at a whole sample too: their 24 kHz places divide by 3.
    auto at = [&](int64_t at24) { return at24 * c.rate / 24000; };
    auto expectClick = [&](const std::vector<float>& x, int64_t at24, const char* what) {
        const int64_t want = at(at24);
        EXPECT_EQ(testing::findClick(x, c.rate, want - 10 * perMs, want + 10 * perMs), want)
            << what;
    };
    size_t next = 0;
    if (c.streams != ExportStreams::Mic) {
        const auto& call = channels[next++];
        expectClick(call, kCallClick0, "call before the hole");
        expectClick(call, kCallClick1, "call after the hole");
        // A margin for the rate converter's ringing at the segments' edges.
        EXPECT_TRUE(silentBetween(call, at(24000) + 2 * perMs, at(72000) - 2 * perMs));
    }
    if (c.streams != ExportStreams::Call) {
        const auto& mic = channels[next++];
        expectClick(mic, kMicClick0, "mic before the pause");
        expectClick(mic, kMicClick1, "mic after the pause");
        EXPECT_TRUE(silentBetween(mic, 0, at(12000) - 2 * perMs));
        EXPECT_TRUE(silentBetween(mic, at(60000) + 2 * perMs, at(72000) - 2 * perMs));
    }

    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto exported = events.named("exported");
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0]["file"], out.string());
    EXPECT_EQ(exported[0]["rate"], c.rate);
    EXPECT_EQ(exported[0]["durationMs"], kTotalMs);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ExportPlacement,
    ::testing::Values(ExportCase{"WavBothAt24k", "both.wav", 24000, ExportStreams::Both},
                      ExportCase{"FlacBothAt16k", "both.flac", 16000, ExportStreams::Both},
                      ExportCase{"WavCallAt48k", "call.wav", 48000, ExportStreams::Call},
                      ExportCase{"FlacMicAt16k", "mic.flac", 16000, ExportStreams::Mic}),
    [](const auto& param) { return std::string(param.param.name); });

// Every file name in the directory, the hidden temporaries included.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Catches an export that writes (or leaves a temporary file) before it found a segment that
// does not match its digest, or that does not name that segment.
TEST(Export, RefusesACorruptedSegmentBeforeWritingAnything) {
    ScratchDir dir;
    ScratchDir outDir;
    clickRecording(dir.path());
    const auto victim = dir.path() / "mic-0001.m4a";
    {
        std::fstream f(victim, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(200);
        f.put('\x5a');
    }
    EventCapture events;
    EXPECT_EQ(exportRecording({dir.path(), outDir.path() / "out.wav"}), 1);
    EXPECT_TRUE(namesIn(outDir.path()).empty());
    const auto errors = events.named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["code"], "digest_mismatch");
    EXPECT_EQ(errors[0]["message"],
              victim.string() + " does not match its sha256Base64 in manifest.json");
}

// Rewrites one member of the first segment entry of the manifest.
void plant(const std::filesystem::path& dir, const std::string& key, const Json& value) {
    Json doc = Json::parse(std::ifstream(dir / "manifest.json"));
    doc["segments"][0][key] = value;
    std::ofstream(dir / "manifest.json") << doc.dump();
}

// Catches an export that reads a file the manifest points at outside the recording, trusts
// times it cannot use, writes through a link at OUT, or leaves anything behind on a failure.
TEST(Export, RefusesWhatItCannotUseWithACleanError) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir, const std::filesystem::path& out)>
            plant;
        const char* message;  // part of the error's message
    };
    const std::vector<Case> cases = {
        {"a file outside", [](const auto& dir, const auto&) { plant(dir, "file", "/etc/passwd"); },
         "names the file /etc/passwd"},
        {"a negative length", [](const auto& dir, const auto&) { plant(dir, "durationMs", -5); },
         "has no usable times"},
        {"a start that is text",
         [](const auto& dir, const auto&) { plant(dir, "deviceStartMs", "0"); },
         "has no usable times"},
        {"a segment years away",
         [](const auto& dir, const auto&) { plant(dir, "deviceStartMs", 1e13); },
         "span more than 31 days"},
        {"a segment file that is gone",
         [](const auto& dir, const auto&) { std::filesystem::remove(dir / "call-0001.m4a"); },
         "call-0001.m4a as a regular file"},
        {"no manifest",
         [](const auto& dir, const auto&) { std::filesystem::remove(dir / "manifest.json"); },
         "is not a recording: no manifest.json"},
        {"OUT is a link",
         [](const auto& dir, const auto& out) {
             std::ofstream(dir / "victim") << "kept";
             std::filesystem::create_symlink(dir / "victim", out);
         },
         "out.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ScratchDir outDir;
        clickRecording(dir.path());
        const auto out = outDir.path() / "out.wav";
        c.plant(dir.path(), out);
        const auto before = namesIn(outDir.path());
        EventCapture events;
        EXPECT_EQ(exportRecording({dir.path(), out}), 1);
        EXPECT_EQ(namesIn(outDir.path()), before);
        const auto errors = events.named("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["code"], "export_failed");
        EXPECT_NE(errors[0]["message"].get<std::string>().find(c.message), std::string::npos)
            << errors[0]["message"];
        if (std::filesystem::exists(dir.path() / "victim")) {
            std::string text;
            std::ifstream(dir.path() / "victim") >> text;
            EXPECT_EQ(text, "kept");
        }
    }
}

// Catches segments placed with a rounding that drifts, or two segments of a stream that the
// rounding of their times to whole milliseconds makes overlap and mix.
TEST(ExportPlaceSegments, WholeSamplesAndNoOverlap) {
    struct Case {
        const char* name;
        std::vector<SegmentSpan> spans;
        int rate;
        std::vector<SegmentPlace> want;
    };
    const std::vector<Case> cases = {
        {"back to back at 24 kHz",
         {{1000, 5000}, {6000, 5000}},
         24000,
         {{0, 120000, 0}, {120000, 120000, 0}}},
        {"a hole at 16 kHz", {{1000, 1000}, {4000, 500}}, 16000, {{0, 16000, 0}, {48000, 8000, 0}}},
        {"one millisecond of overlap at 48 kHz",
         {{1000, 1001}, {2000, 1000}},
         48000,
         {{0, 48048, 0}, {48048, 47952, 48}}},
        {"a segment inside the previous one",
         {{1000, 3000}, {2000, 1000}},
         24000,
         {{0, 72000, 0}, {48000, 0, 24000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = placeSegments(c.spans, 1000.0, c.rate);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].start) << i;
            EXPECT_EQ(got[i].length, c.want[i].length) << i;
            EXPECT_EQ(got[i].skip, c.want[i].skip) << i;
        }
    }
}

// The binary's command line: options it cannot use are an error event and status 1 (with the
// same line on standard error), a good one writes the file and prints "exported".
TEST(ExportCommandLine, AnswersWithAnEventAndAStatus) {
    ScratchDir dir;
    clickRecording(dir.path());
    const std::string d = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c :
         {Case{{"export", d, d + "/x.mp3"}, "OUT must end in .wav or .flac"},
          Case{{"export", d, d + "/x.wav", "--rate", "44100"},
               "--rate takes 16000, 24000 or 48000"},
          Case{{"export", d, d + "/x.wav", "--stream"}, "--stream takes call or mic"},
          Case{{"export", d, d + "/x.wav", "--loud"}, "unknown option --loud"}}) {
        SCOPED_TRACE(c.message);
        auto t = testing::runRecorder("", c.args);
        EXPECT_EQ(t.status, 1);
        ASSERT_EQ(t.lines.size(), 1u);
        EXPECT_EQ(Json::parse(t.lines[0]),
                  (Json{{"event", "error"}, {"code", "export_failed"}, {"message", c.message}}));
        EXPECT_EQ(t.stderrText, std::string("tern-recorder: export_failed: ") + c.message + "\n");
    }
    auto t = testing::runRecorder(
        "", {"export", d, d + "/ok.FLAC", "--stream", "call", "--rate", "16000"});
    EXPECT_EQ(t.status, 0) << t.stderrText;
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(Json::parse(t.lines[0]), (Json{{"event", "exported"},
                                             {"dir", d},
                                             {"file", d + "/ok.FLAC"},
                                             {"streams", {"call"}},
                                             {"rate", 16000},
                                             {"durationMs", kTotalMs}}));
    EXPECT_EQ(testing::probeStream(dir.path() / "ok.FLAC")["codec_name"], "flac");
}

// Catches an export of a long recording that says nothing while it works, or that says it on
// standard output, where only events go.
TEST(ExportCommandLine, ReportsProgressOfALongRecordingOnStandardError) {
    ScratchDir dir;
    {
        Manifest manifest(dir.path(), kT, 1.7e12, std::nullopt, std::nullopt,
                          Json{{"mode", "none"}});
        StreamWriter mic("mic", dir.path());
        addSegment(manifest, dir.path(), mic, "mic", withClick(24000, 100), kT + 1000);
        // 80 s later: the time line spans 81 s, most of it a hole.
        addSegment(manifest, dir.path(), mic, "mic", withClick(24000, 100), kT + 81000);
    }
    const std::string d = dir.path().string();
    auto t = testing::runRecorder("", {"export", d, d + "/long.wav", "--rate", "16000"});
    EXPECT_EQ(t.status, 0) << t.stderrText;
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(Json::parse(t.lines[0])["durationMs"], 81000);
    EXPECT_NE(t.stderrText.find("tern-recorder: export: 10% of 81 s\n"), std::string::npos)
        << t.stderrText;
    EXPECT_NE(t.stderrText.find("tern-recorder: export: 90% of 81 s\n"), std::string::npos)
        << t.stderrText;
}

}  // namespace
}  // namespace tern
