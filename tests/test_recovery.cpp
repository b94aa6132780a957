// Recovery of an interrupted recording from its spools, the refusal of a used directory, and
// the level figures kept without the samples.
#include "recording/recovery.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "event_capture.h"
#include "platform/audio_file.h"
#include "recording/manifest.h"
#include "recording/recorder.h"
#include "stream/levels.h"
#include "stream/spool.h"
#include "stream/stream_writer.h"

namespace tern {
namespace {

using testing::EventCapture;
using testing::ScratchDir;

// Start time in milliseconds that the tests here hand to Manifest and count their offsets from. It
// is a whole number, so sums such as kT + 1000 are exact in a double and can be compared with
// EXPECT_EQ.
constexpr double kT = 500000.0;
// A named constant because patchBytes needs an address to copy from. It must stay equal to the
// number in the file name .mic-99999.spool.
constexpr int64_t kFarIndex = 99999;

// Reads in binary so that two snapshots compare byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Json readManifest(const std::filesystem::path& dir) {
    return Json::parse(fileText(dir / "manifest.json"));
}

// A recording killed in its second cut: the first cut is listed, the second only spooled.
// Writers that go away without a take leave their spools as a killed process does.
// `newForms`: the call's spool encoded and the microphone's of 16-bit samples, as this recorder
// writes them; otherwise both of 32-bit samples, as earlier ones did.
void interruptedRecording(const std::filesystem::path& dir, bool listFirstCut,
                          bool newForms = false) {
    Manifest manifest(dir, kT, 1.7e12, std::nullopt, std::nullopt, Json{{"mode", "all"}});
    EncodeAhead callAhead;
    callAhead.encodedSpool = newForms;
    const SpoolForm micForm = newForms ? SpoolForm::Half16 : SpoolForm::Float32;
    StreamWriter call("call", Directory::open(dir), systemTimerScheduler(), nullptr, nullptr,
                      callAhead);
    StreamWriter mic("mic", Directory::open(dir), systemTimerScheduler(), nullptr, nullptr, {},
                     micForm);
    call.appendSamples(std::vector<float>(24000, 0.1f), kT + 1000);
    mic.appendSamples(std::vector<float>(24000, 0.01f), kT + 1000);
    Take callTake = call.take();
    Take micTake = mic.take();
    if (listFirstCut) {
        for (auto* done : {&callTake, &micTake}) {
            const bool isMic = done == &micTake;
            FinishedSegment seg =
                encodeTake(isMic ? "mic" : "call", Directory::open(dir), *done, isMic);
            manifest.add(segmentEntry(seg, false, false, 0));
            // The kill comes before the spools go.
        }
    }
    call.appendSamples(testing::sine(36000, 440, 24000, 0.2f), kT + 2500);
    mic.appendSamples(std::vector<float>(36000, 0.001f), kT + 2500);
    call.zeroedFor();
    mic.zeroedFor();
}

// Catches a recovery that loses or reorders spooled audio, lists a segment twice, misses the
// cut pairing of "micQuiet", leaves spools behind, or is not idempotent; with the microphone's
// spools in the 32-bit form earlier recorders wrote and in the 16-bit one.
TEST(Recovery, ListsSpoolsOnceAndCompletesTheManifest) {
    for (const auto& [listFirstCut, newForms] : {std::pair{true, false}, std::pair{false, false},
                                                 std::pair{true, true}, std::pair{false, true}}) {
        SCOPED_TRACE(std::string(listFirstCut ? "first cut listed" : "nothing listed") +
                     (newForms ? ", new forms" : ", old forms"));
        ScratchDir dir;
        interruptedRecording(dir.path(), listFirstCut, newForms);
        const DirectoryRef d = Directory::open(dir.path());
        EXPECT_EQ(readSpoolInfo(FileAt{d, ".mic-0001.spool"})->header.form,
                  newForms ? SpoolForm::Half16 : SpoolForm::Float32);
        EXPECT_EQ(readSpoolInfo(FileAt{d, ".call-0001.spool"})->header.form,
                  newForms ? SpoolForm::Encoded : SpoolForm::Float32);
        EventCapture events;
        EXPECT_EQ(recoverRecording(dir.path()), 0);

        const Json doc = readManifest(dir.path());
        ASSERT_EQ(doc["segments"].size(), 4u);
        EXPECT_EQ(doc["counts"], (Json{{"call", 2}, {"mic", 2}}));
        EXPECT_EQ(doc["recovered"], true);
        EXPECT_TRUE(doc.contains("stoppedWallMs"));
        const Json& lastCall = doc["segments"][2];
        const Json& lastMic = doc["segments"][3];
        EXPECT_EQ(lastCall["stream"], "call");
        EXPECT_EQ(lastCall["index"], 1);
        EXPECT_EQ(lastCall["durationMs"], 1500);
        EXPECT_EQ(lastCall["deviceStartMs"], kT + 1000);
        EXPECT_EQ(lastMic["stream"], "mic");
        EXPECT_EQ(lastMic["index"], 1);
        // The call carried speech-level sound in that cut and the microphone next to nothing.
        EXPECT_EQ(lastMic["micQuiet"], true);
        for (const Json& entry : doc["segments"]) {
            const std::string file = entry["file"];
            EXPECT_EQ(entry["sha256Base64"], sha256Base64(readFileBytes(file))) << file;
        }
        const auto decoded = readAudioFile(lastCall["file"].get<std::string>()).channel0;
        EXPECT_NEAR(rms(decoded), 0.2f / std::sqrt(2.0f), 0.01f);

        const auto segmentEvents = events.named("segment");
        EXPECT_EQ(segmentEvents.size(), listFirstCut ? 2u : 4u);
        const auto recovered = events.named("recovered");
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0]["counts"], doc["counts"]);
        EXPECT_EQ(recovered[0]["dir"], dir.path().string());
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_FALSE(parseSpoolFileName(entry.path().filename().string())) << entry.path();
        }

        const std::string before = fileText(dir.path() / "manifest.json");
        EXPECT_EQ(recoverRecording(dir.path()), 0);
        EXPECT_EQ(fileText(dir.path() / "manifest.json"), before);
    }
}

// Catches a recovery that refuses a recording killed before its first sample (in a pause, here),
// loses its pauses, or rewrites a recording that was stopped properly.
TEST(Recovery, WithoutSpoolsOnlyCompletesAnUnfinishedManifest) {
    ScratchDir dir;
    {
        Manifest manifest(dir.path(), kT, 1.7e12, std::nullopt, std::nullopt, Json::object());
        // Pause times are rounded to whole milliseconds: 100.4 becomes 100 and 200.6 becomes 201.
        manifest.pauseFrom(kT + 100.4);
        manifest.pauseTo(kT + 200.6);
        // This pause is still open when the manifest goes away. The expected entry has no "toMs",
        // so recovery keeps it without making up an end.
        manifest.pauseFrom(kT + 300.0);
    }
    EventCapture events;
    EXPECT_EQ(recoverRecording(dir.path()), 0);
    Json doc = readManifest(dir.path());
    EXPECT_EQ(doc["counts"], (Json{{"call", 0}, {"mic", 0}}));
    EXPECT_EQ(doc["recovered"], true);
    EXPECT_EQ(doc["segments"], Json::array());
    EXPECT_EQ(doc["pauses"], Json::array({Json{{"fromMs", kT + 100.0}, {"toMs", kT + 201.0}},
                                          Json{{"fromMs", kT + 300.0}}}));

    ScratchDir stopped;
    {
        Manifest manifest(stopped.path(), kT, 1.7e12, std::nullopt, std::nullopt, Json::object());
        manifest.finish(Json{{"call", 0}, {"mic", 0}}, 1.8e12);
    }
    // Taken after finish(), so the comparison below shows that a properly stopped recording is not
    // marked as recovered or given a new stop time.
    const std::string before = fileText(stopped.path() / "manifest.json");
    EXPECT_EQ(recoverRecording(stopped.path()), 0);
    EXPECT_EQ(fileText(stopped.path() / "manifest.json"), before);

    ScratchDir empty;
    EXPECT_EQ(recoverRecording(empty.path()), 1);
    // The same capture has been open for all three directories, so exactly one error also means
    // that the first two recoveries reported none.
    const auto errors = events.named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["code"], "recover_failed");
    // A refused directory must not gain a manifest or other file, or it would look like a
    // recording afterwards.
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
}

// A spool changed the way a kill mid-write, a bad disk or someone else leaves it.
struct BadSpoolCase {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> damage;
    const char* kept;  // the spool that must stay, named in the error
};

// Overwrites bytes in place. Opening for both reading and writing matters: with out alone the
// stream would empty the file first, and the cases would test a short spool instead of a changed
// one.
void patchBytes(const std::filesystem::path& file, size_t at, const void* bytes, size_t size) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(size));
}

// The type of the value sets how many bytes are written, in the machine's own byte order: a char
// changes one byte, int64_t{2} and a double change eight. Pass the exact type of the field. The
// name is kept as a pointer, so it has to outlive the function, as string literals do.
template <typename T>
std::function<void(const std::filesystem::path&)> patch(const char* name, size_t at, T value) {
    return [name, at, value](const std::filesystem::path& dir) {
        patchBytes(dir / name, at, &value, sizeof value);
    };
}

// Sets the size in either direction. Growing fills the new part with zeros, which the cases for a
// partial sample and an overlong spool rely on.
std::function<void(const std::filesystem::path&)> truncateTo(const char* name, uint64_t size) {
    return [name, size](const std::filesystem::path& dir) {
        std::filesystem::resize_file(dir / name, size);
    };
}

class RecoverRefuses : public ::testing::TestWithParam<BadSpoolCase> {};

// Catches a recovery that reports success, stamps the manifest "recovered" or deletes the
// spool when a spool cannot be used, and one that trusts a header's numbers or a file's size.
TEST_P(RecoverRefuses, ABadSpoolAndLeavesEverythingAsItWas) {
    ScratchDir dir;
    // Nothing is listed here, so both cuts of both streams depend on their spools, and one of them
    // is then damaged.
    interruptedRecording(dir.path(), false);
    GetParam().damage(dir.path());
    const std::string before = fileText(dir.path() / "manifest.json");
    EventCapture events;
    EXPECT_EQ(recoverRecording(dir.path()), 1);
    // Not even the intact spools may be listed: one bad spool holds back the whole recovery.
    EXPECT_EQ(fileText(dir.path() / "manifest.json"), before);
    // symlink_status looks at the name itself and does not follow it, so in the link case the link
    // must still be there, whatever became of its target.
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::symlink_status(dir.path() / GetParam().kept)));
    EXPECT_TRUE(events.named("recovered").empty());
    bool named = false;
    for (const Json& e : events.named("error")) {
        EXPECT_EQ(e["code"], "recover_failed");
        // One match among the errors is enough, while the code is checked on each of them.
        named = named || e["message"].get<std::string>().find(GetParam().kept) != std::string::npos;
    }
    EXPECT_TRUE(named) << "no error names " << GetParam().kept;
}

// Byte offsets of fields in the spool header, which must follow its layout. The header is 64 bytes
// long and 4-byte samples come after it, so 36000 samples make a file of 64 + 144000 = 144064
// bytes. The partial sample case adds two bytes, half a sample.
constexpr size_t kIndexAt = 8;
constexpr size_t kStartAt = 24;
constexpr size_t kGapAt = 32;
constexpr size_t kStreamAt = 48;

// The name of a case becomes part of the test's name, where GoogleTest accepts only letters,
// digits and underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(
    Recovery, RecoverRefuses,
    ::testing::Values(
        BadSpoolCase{"Empty", truncateTo(".call-0001.spool", 0), ".call-0001.spool"},
        BadSpoolCase{"HalfAHeader", truncateTo(".call-0001.spool", 30), ".call-0001.spool"},
        BadSpoolCase{"BadMagic", patch(".call-0001.spool", 0, 'X'), ".call-0001.spool"},
        BadSpoolCase{"OtherVersion", patch(".call-0001.spool", 7, '9'), ".call-0001.spool"},
        BadSpoolCase{"IndexChanged", patch(".call-0001.spool", kIndexAt, int64_t{2}),
                     ".call-0001.spool"},
        BadSpoolCase{"OtherStream", patch(".call-0001.spool", kStreamAt, 'm'), ".call-0001.spool"},
        BadSpoolCase{"NaNStart", patch(".mic-0001.spool", kStartAt, std::nan("")),
                     ".mic-0001.spool"},
        BadSpoolCase{"NaNGap", patch(".mic-0001.spool", kGapAt, std::nan("")), ".mic-0001.spool"},
        BadSpoolCase{"NegativeGap", patch(".mic-0001.spool", kGapAt, -5.0), ".mic-0001.spool"},
        BadSpoolCase{"PartialSample", truncateTo(".mic-0001.spool", 64 + 4 * 36000 + 2),
                     ".mic-0001.spool"},
        // A sparse file of 20 GiB: refused by its size, never read.
        BadSpoolCase{"LongerThanASegment", truncateTo(".mic-0001.spool", uint64_t{20} << 30),
                     ".mic-0001.spool"},
        BadSpoolCase{"CopyUnderAnotherIndex",
                     [](const std::filesystem::path& dir) {
                         // The copy is a valid spool in itself, but its header still says index 1
                         // while its name says 2.
                         std::filesystem::copy_file(dir / ".call-0001.spool",
                                                    dir / ".call-0002.spool");
                     },
                     ".call-0002.spool"},
        BadSpoolCase{"OutOfSequence",
                     [](const std::filesystem::path& dir) {
                         // Name and header are changed together, so they agree and the jump from
                         // index 0 to 99999 is what must be noticed.
                         std::filesystem::rename(dir / ".mic-0001.spool", dir / ".mic-99999.spool");
                         patchBytes(dir / ".mic-99999.spool", kIndexAt, &kFarIndex, 8);
                     },
                     ".mic-99999.spool"},
        BadSpoolCase{"ALink",
                     [](const std::filesystem::path& dir) {
                         // The name has to be free before the link can be made. The link points at
                         // a real spool, so following it would reach readable data.
                         std::filesystem::remove(dir / ".mic-0001.spool");
                         std::filesystem::create_symlink(dir / ".mic-0000.spool",
                                                         dir / ".mic-0001.spool");
                     },
                     ".mic-0001.spool"}),
    [](const auto& param) { return std::string(param.param.name); });

struct BadManifestCase {
    const char* name;
    std::function<void(const std::filesystem::path& file)> write;
};

class RecoverRefusesManifest : public ::testing::TestWithParam<BadManifestCase> {};

// Catches a recovery that rewrites a manifest the recorder did not write, and one that a
// planted manifest can crash (deep nesting) or make read gigabytes.
TEST_P(RecoverRefusesManifest, ThatIsNotARecordingsOwn) {
    ScratchDir dir;
    interruptedRecording(dir.path(), false);
    const auto file = dir.path() / "manifest.json";
    GetParam().write(file);
    // Only the size is compared, because one case makes the file 4 GiB and fileText would load all
    // of it.
    const auto sizeBefore = std::filesystem::file_size(file);
    EventCapture events;
    EXPECT_EQ(recoverRecording(dir.path()), 1);
    EXPECT_EQ(std::filesystem::file_size(file), sizeBefore);
    // One error about the manifest and none about spools: recovery has to give up before it works
    // on them.
    ASSERT_EQ(events.named("error").size(), 1u);
    const std::string message = events.named("error")[0]["message"];
    EXPECT_NE(message.find("is not a recording"), std::string::npos) << message;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".call-0001.spool"));
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, RecoverRefusesManifest,
    ::testing::Values(BadManifestCase{"Foreign",
                                      [](const auto& f) { std::ofstream(f) << R"({"hello":1})"; }},
                      BadManifestCase{"NestedDeep",
                                      [](const auto& f) {
                                          // The usual keys are present, so only the 70000 nested
                                          // arrays under "x" stand out. A parser that recurses
                                          // once per level could run out of stack on them.
                                          std::ofstream(f)
                                              << R"({"version":1,"tap":{},"startMonoMs":1,)"
                                              << R"("startWallMs":1,"segments":[],"x":)"
                                              << std::string(70000, '[') << std::string(70000, ']')
                                              << "}";
                                      }},
                      BadManifestCase{"Huge",
                                      [](const auto& f) {
                                          // The temporary stream is closed at the end of this
                                          // statement, so its two bytes are in the file before the
                                          // next line stretches it.
                                          std::ofstream(f) << "{}";
                                          std::filesystem::resize_file(f, uint64_t{4} << 30);
                                      }},
                      BadManifestCase{"ForeignEntry",
                                      [](const auto& f) {
                                          // The top level has the expected keys, and only the
                                          // segment entry is wrong. Checking the outer object
                                          // alone would let this through.
                                          std::ofstream(f)
                                              << R"({"version":1,"tap":{},"startMonoMs":1,)"
                                              << R"("startWallMs":1,"segments":[{"stream":"x"}]})";
                                      }}),
    [](const auto& param) { return std::string(param.param.name); });

// Catches temporaries of a kill mid-cut left forever, someone else's file taken for one, and a
// spool's non-finite samples that poison the levels (a loud segment listed at -120 dB, or null).
TEST(Recovery, RemovesItsTemporariesAndSilencesNonFiniteSamples) {
    ScratchDir dir;
    { Manifest manifest(dir.path(), kT, 1.7e12, std::nullopt, std::nullopt, Json::object()); }
    std::vector<float> samples = testing::sine(24000, 440, 24000, 0.5f);
    // Spoils one sample in eight, 24000 / 8 = 3000 in all, taking NaN and infinity in turn so that
    // both kinds are covered.
    for (size_t i = 0; i < samples.size(); i += 8)
        samples[i] = i % 16 == 0 ? std::nanf("") : INFINITY;
    {
        // The index keeps its default, which has to agree with the 0000 in the file name, as
        // recovery refuses a spool whose name and header differ. The block closes the writer
        // before recovery opens the file.
        SpoolHeader header;
        header.stream = "mic";
        header.startMs = kT;
        SpoolWriter spool(fileAt(dir.path() / ".mic-0000.spool"), header);
        ASSERT_EQ(spool.append(samples), samples.size());
    }
    // All three have the shape of a temporary: a dot, a file name and six characters. Only the
    // first two are built on a name that a recording uses, so the third must survive.
    for (const char* name : {".manifest.json.Ab3dE9", ".call-0000.m4a.x1y2z3", ".notes.txt.abcdef"})
        std::ofstream(dir.path() / name) << "partial";

    EventCapture events;
    ASSERT_EQ(recoverRecording(dir.path()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".manifest.json.Ab3dE9"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".call-0000.m4a.x1y2z3"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".notes.txt.abcdef"));
    const auto recovered = events.named("recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0]["temporariesRemoved"], 2);
    // The stream without a spool is reported too, with a zero.
    EXPECT_EQ(recovered[0]["replacedSamples"], (Json{{"call", 0}, {"mic", 3000}}));
    const Json doc = readManifest(dir.path());
    ASSERT_EQ(doc["segments"].size(), 1u);
    ASSERT_TRUE(doc["segments"][0]["levelDb"].is_number());
    // A sine of 0.5 has an RMS of about -9.0 dB. With an eighth of its samples silenced it drops
    // to about -9.6 dB, still above the limit.
    EXPECT_GT(doc["segments"][0]["levelDb"].get<double>(), -10.0);
}

struct UsedCase {
    const char* name;
    const char* file;  // planted in the directory; empty for none
    bool refused;
};

class UsedDirectory : public ::testing::TestWithParam<UsedCase> {};

// Catches a start that would overwrite an earlier recording's files, or one that refuses a
// directory holding only unrelated files.
TEST_P(UsedDirectory, RefusesOnlyARecording) {
    ScratchDir dir;
    const std::string file = GetParam().file;
    // An empty name plants nothing and leaves the directory bare.
    if (!file.empty()) std::ofstream(dir.path() / file) << "x";
    if (GetParam().refused) {
        // Written out instead of using EXPECT_THROW because the message is checked as well: it
        // must name the file that caused the refusal. FAIL() records a failure and returns from
        // the test, so the catch below does not swallow it.
        try {
            refuseUsedDirectory(*Directory::open(dir.path()));
            FAIL() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    } else {
        EXPECT_NO_THROW(refuseUsedDirectory(*Directory::open(dir.path())));
    }
}

// What counts is the exact form of the name: call-0000.m4a with four digits belongs to a
// recording, call-01.m4a with two does not. A single such file is enough for a refusal, even with
// no manifest beside it.
INSTANTIATE_TEST_SUITE_P(Recorder, UsedDirectory,
                         ::testing::Values(UsedCase{"Empty", "", false},
                                           UsedCase{"Notes", "notes.txt", false},
                                           UsedCase{"OtherAudio", "call-01.m4a", false},
                                           UsedCase{"Manifest", "manifest.json", true},
                                           UsedCase{"CallSegment", "call-0000.m4a", true},
                                           UsedCase{"MicSegment", "mic-0012.m4a", true},
                                           UsedCase{"Spool", ".mic-0003.spool", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// Catches a level figure that depends on how the samples were split on their way in.
TEST(Levels, AccumulatorMatchesTheWholeBlock) {
    // The fixed seed gives the same samples and splits on each run with the same standard library,
    // so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::uniform_int_distribution<size_t> piece(1, 5000);
    // Size 0 never enters the loop below, so it compares an accumulator that was given nothing
    // with the levels of an empty block. 2400 and 2401 differ by a single sample at the end.
    for (size_t n : {size_t{0}, size_t{100}, size_t{2400}, size_t{2401}, size_t{99999}}) {
        std::vector<float> samples(n);
        for (float& s : samples)
            s = value(rng) * (1.0f + static_cast<float>(s > 0.0f) * 3.0f);
        LevelAccumulator acc;
        for (size_t at = 0; at < n;) {
            // A piece is at least one sample long, so the loop always moves on, and it is cut to
            // what is left so that the last one ends exactly at n.
            const size_t k = std::min(piece(rng), n - at);
            acc.add(std::span<const float>(samples).subspan(at, k));
            at += k;
        }
        const Levels whole = levels(samples);
        // Compared for exact equality, not within a tolerance. Floating-point sums depend on their
        // order, so the accumulator must add up in the same order as levels() however the pieces
        // fall.
        EXPECT_EQ(acc.result().loud, whole.loud) << n;
        EXPECT_EQ(acc.result().quiet, whole.quiet) << n;
    }
}

}  // namespace
}  // namespace tern
