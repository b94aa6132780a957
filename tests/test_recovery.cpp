// Recovery of an interrupted recording from its spools, the refusal of a used directory, and
// the level figures kept without the samples.
#include "recording/recovery.h"

#include <gtest/gtest.h>

#include <fstream>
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

constexpr double kT = 500000.0;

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
void interruptedRecording(const std::filesystem::path& dir, bool listFirstCut) {
    Manifest manifest(dir, kT, 1.7e12, std::nullopt, std::nullopt, Json{{"mode", "all"}});
    StreamWriter call("call", dir);
    StreamWriter mic("mic", dir);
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
// cut pairing of "micQuiet", leaves spools behind, or is not idempotent.
TEST(Recovery, ListsSpoolsOnceAndCompletesTheManifest) {
    for (bool listFirstCut : {true, false}) {
        SCOPED_TRACE(listFirstCut ? "first cut listed" : "nothing listed");
        ScratchDir dir;
        interruptedRecording(dir.path(), listFirstCut);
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

// Catches a recovery that refuses a recording killed before its first sample, or that rewrites
// a recording that was stopped properly.
TEST(Recovery, WithoutSpoolsOnlyCompletesAnUnfinishedManifest) {
    ScratchDir dir;
    { Manifest manifest(dir.path(), kT, 1.7e12, std::nullopt, std::nullopt, Json::object()); }
    EventCapture events;
    EXPECT_EQ(recoverRecording(dir.path()), 0);
    Json doc = readManifest(dir.path());
    EXPECT_EQ(doc["counts"], (Json{{"call", 0}, {"mic", 0}}));
    EXPECT_EQ(doc["recovered"], true);
    EXPECT_EQ(doc["segments"], Json::array());

    ScratchDir stopped;
    {
        Manifest manifest(stopped.path(), kT, 1.7e12, std::nullopt, std::nullopt, Json::object());
        manifest.finish(Json{{"call", 0}, {"mic", 0}}, 1.8e12);
    }
    const std::string before = fileText(stopped.path() / "manifest.json");
    EXPECT_EQ(recoverRecording(stopped.path()), 0);
    EXPECT_EQ(fileText(stopped.path() / "manifest.json"), before);

    ScratchDir empty;
    EXPECT_EQ(recoverRecording(empty.path()), 1);
    const auto errors = events.named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["code"], "recover_failed");
    EXPECT_TRUE(std::filesystem::is_empty(empty.path()));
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
    if (!file.empty()) std::ofstream(dir.path() / file) << "x";
    if (GetParam().refused) {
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
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::uniform_int_distribution<size_t> piece(1, 5000);
    for (size_t n : {size_t{0}, size_t{100}, size_t{2400}, size_t{2401}, size_t{99999}}) {
        std::vector<float> samples(n);
        for (float& s : samples)
            s = value(rng) * (1.0f + static_cast<float>(s > 0.0f) * 3.0f);
        LevelAccumulator acc;
        for (size_t at = 0; at < n;) {
            const size_t k = std::min(piece(rng), n - at);
            acc.add(std::span<const float>(samples).subspan(at, k));
            at += k;
        }
        const Levels whole = levels(samples);
        EXPECT_EQ(acc.result().loud, whole.loud) << n;
        EXPECT_EQ(acc.result().quiet, whole.quiet) << n;
    }
}

}  // namespace
}  // namespace tern
