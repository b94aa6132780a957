// The call application's own microphone on a private PipeWire session with two microphones: the
// recorder reads the one the call captures from, not the default, and follows it when it
// switches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "tests/audio_test_util.h"
#include "tests/recorder_process.h"
#include "tests/scratch_dir.h"
#include "tests/system/pw_session.h"
#include "tests/system/recording_fixture.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::kCallBundle;
using testing::RecorderProcess;

constexpr double kDefaultMicFreq = 1000.0;  // tern-mic, the default source
constexpr double kSecondMicFreq = 1700.0;   // tern-mic2, "Tern headset"
constexpr double kToneRms = 0.25 / std::numbers::sqrt2;

class MicSourceSystemTest : public testing::RecordingSystemTest {
  protected:
    static void SetUpTestSuite() {
        if (fs::exists(testing::kCallAppFile)) {
            session_ = std::make_unique<testing::PipeWireSession>(2, true);
        }
    }

    // Reads events until `count` "level" events (four a second) have come: a stretch of the
    // recorder's own time, not a sleep of ours.
    static void levels(RecorderProcess& rec, int count) {
        for (int seen = 0; seen < count;) {
            auto e = rec.readEvent(2.0);
            ASSERT_TRUE(e) << "the recorder went quiet";
            if ((*e)["event"] == "level") ++seen;
        }
    }
};

// Where `x` holds the tone `hz` at the microphones' level and next to nothing of `other`.
void expectTone(const std::vector<float>& x, double hz, double other) {
    ASSERT_GE(x.size(), 12000u);
    EXPECT_NEAR(testing::toneLevel(x, hz, 24000.0), kToneRms, 0.15 * kToneRms) << hz << " Hz";
    EXPECT_LT(testing::toneLevel(x, other, 24000.0), 0.05 * kToneRms) << other << " Hz";
}

// A call that captures from a microphone other than the default recorded with the default one,
// "started" not naming the call's microphone, a switch of the call's microphone that the recording
// does not follow or does not report.
TEST_F(MicSourceSystemTest, RecordsTheCallApplicationsMicrophoneAndFollowsItsSwitch) {
    testing::CallApp app({"--app-id", kCallBundle, "--freq", "440", "--level", "0.25",
                          "--capture-target", "tern-mic2"});
    ASSERT_TRUE(app.waitReady());
    RecorderProcess rec;
    const Json started = startRecording(rec, 30);
    ASSERT_FALSE(started.is_null());
    EXPECT_EQ(started["tap"]["tapped"][0]["bundle"], kCallBundle);
    EXPECT_EQ(
        started["mic"],
        (Json{{"source", "tern-mic2"}, {"description", "Tern headset"}, {"reason", "call_app"}}));

    levels(rec, 6);
    app.send("capture tern-mic");
    ASSERT_TRUE(app.waitLine("capture"));
    auto moved = rec.waitFor("mic_source", 5);
    ASSERT_TRUE(moved) << "no mic_source after the switch";
    EXPECT_EQ(*moved, (Json{{"event", "mic_source"},
                            {"source", "tern-mic"},
                            {"description", "tern-mic"},
                            {"reason", "call_app"}}));
    levels(rec, 6);

    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    ASSERT_FALSE(rest.empty());
    ASSERT_EQ(rest.back()["event"], "stopped");

    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    std::vector<float> mic;
    for (const auto& s : doc["segments"]) {
        if (s["stream"] == "mic") {
            ASSERT_TRUE(mic.empty()) << "one mic segment expected";
            mic = readAudioFile(s["file"].get<std::string>()).channel0;
        }
    }
    ASSERT_GT(mic.size(), size_t(3.0 * 24000));
    // The first second after the start's settling, and the last second.
    const auto at = [&](double fromS, double toS) {
        return std::vector<float>(mic.begin() + std::ptrdiff_t(fromS * 24000),
                                  mic.begin() + std::ptrdiff_t(toS * 24000));
    };
    const double lengthS = double(mic.size()) / 24000.0;
    expectTone(at(0.2, 1.2), kSecondMicFreq, kDefaultMicFreq);
    expectTone(at(lengthS - 1.0, lengthS), kDefaultMicFreq, kSecondMicFreq);
}

// Two recorders on one desktop: the second taking the first for a call application (its tap
// listing "tern-recorder"), or reading the first one's microphone choice instead of the call's.
TEST_F(MicSourceSystemTest, ASecondRecorderNeverTapsTheFirst) {
    testing::CallApp app({"--app-id", kCallBundle, "--freq", "440", "--level", "0.25",
                          "--capture-target", "tern-mic2"});
    ASSERT_TRUE(app.waitReady());
    RecorderProcess first;
    const Json started = startRecording(first, 30);
    ASSERT_FALSE(started.is_null());
    levels(first, 2);

    testing::ScratchDir scratch;
    RecorderProcess second;
    ASSERT_TRUE(second.waitFor("ready"));
    second.send(Json{{"cmd", "start"}, {"dir", (scratch.path() / "second").string()}});
    auto other = second.waitFor("started", 15);
    ASSERT_TRUE(other) << "the second recorder did not start";
    ASSERT_EQ((*other)["tap"]["tapped"].size(), 1u) << other->dump();
    EXPECT_EQ((*other)["tap"]["tapped"][0]["bundle"], kCallBundle);
    EXPECT_EQ((*other)["mic"]["source"], "tern-mic2");

    second.send(Json{{"cmd", "watch"}, {"on", true}});
    auto holders = second.waitFor("mic_holders", 5);
    ASSERT_TRUE(holders);
    for (const auto& h : (*holders)["holders"]) {
        EXPECT_EQ(h["bundle"], kCallBundle) << holders->dump();
    }
    second.send(Json{{"cmd", "stop"}});
    ASSERT_FALSE(second.untilStopped().empty());
    first.send(Json{{"cmd", "stop"}});
    ASSERT_FALSE(first.untilStopped().empty());
}

// The mic segments of a stopped recording in `dir`, decoded and joined, and the streams listed.
std::vector<float> micAudio(const fs::path& dir, std::vector<std::string>* streams = nullptr) {
    const Json doc = Json::parse(std::ifstream(dir / "manifest.json"));
    std::vector<float> mic;
    for (const auto& s : doc["segments"]) {
        if (streams) streams->push_back(s["stream"]);
        if (s["stream"] != "mic") continue;
        const auto part = readAudioFile(s["file"].get<std::string>()).channel0;
        mic.insert(mic.end(), part.begin(), part.end());
    }
    return mic;
}

// A source named in "mic" that is not the one recorded (the call's or the default instead), a
// start on a name that matches no source that records another microphone, and a "list" that
// does not show the sources by the names "mic" takes.
TEST_F(MicSourceSystemTest, RecordsTheMicrophoneItIsToldAndRefusesAnUnknownOne) {
    // The call captures from the default microphone; the parent asks for the headset.
    testing::CallApp app({"--app-id", kCallBundle, "--freq", "440", "--level", "0.25",
                          "--capture-target", "tern-mic"});
    ASSERT_TRUE(app.waitReady());

    const auto listed = testing::runRecorder("", {"list"});
    EXPECT_EQ(listed.status, 0);
    std::map<std::string, Json> sources;
    for (const auto& line : listed.lines) {
        Json e = Json::parse(line);
        if (e["event"] == "source") sources[e["name"].get<std::string>()] = e;
    }
    ASSERT_TRUE(sources.count("tern-mic2")) << listed.lines.size();
    EXPECT_EQ(sources["tern-mic2"], (Json{{"event", "source"},
                                          {"name", "tern-mic2"},
                                          {"description", "Tern headset"},
                                          {"default", false},
                                          {"channels", 1},
                                          {"rate", 48000}}));
    ASSERT_TRUE(sources.count("tern-mic"));
    EXPECT_EQ(sources["tern-mic"]["default"], true);
    EXPECT_EQ(sources["tern-mic"]["channels"], 2);

    {
        RecorderProcess rec;
        ASSERT_TRUE(rec.waitFor("ready"));
        Json command = startCommand(30);
        command["mic"] = "tern-nope";
        rec.send(command);
        auto refused = rec.waitFor("error");
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, (Json{{"event", "error"},
                                  {"code", "start_failed"},
                                  {"message", "no microphone source tern-nope"}}));
        EXPECT_TRUE(fs::is_empty(dir_));
    }

    RecorderProcess rec;
    const Json started = startRecording(rec, 30, {{"mic", "tern-mic2"}});
    ASSERT_FALSE(started.is_null());
    EXPECT_EQ(
        started["mic"],
        (Json{{"source", "tern-mic2"}, {"description", "Tern headset"}, {"reason", "requested"}}));
    levels(rec, 8);
    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    ASSERT_FALSE(rest.empty());
    for (const auto& e : rest)
        EXPECT_NE(e["event"], "mic_source") << e.dump();
    const auto mic = micAudio(dir_);
    ASSERT_GT(mic.size(), size_t(1.5 * 24000));
    expectTone(std::vector<float>(mic.begin() + 4800, mic.end() - 2400), kSecondMicFreq,
               kDefaultMicFreq);
}

// A recording without a microphone that writes a microphone segment or spool, counts one, says
// a source, or loses the call.
TEST_F(MicSourceSystemTest, WithoutAMicrophoneRecordsTheCallAlone) {
    testing::CallApp app({"--app-id", kCallBundle, "--freq", "440", "--level", "0.25"});
    ASSERT_TRUE(app.waitReady());
    RecorderProcess rec;
    const Json started = startRecording(rec, 30, {{"mic", false}});
    ASSERT_FALSE(started.is_null());
    EXPECT_TRUE(started["mic"].is_null()) << started.dump();
    EXPECT_EQ(started["tap"]["tapped"][0]["bundle"], kCallBundle);
    std::vector<Json> seen;
    for (int levelsSeen = 0; levelsSeen < 8;) {
        auto e = rec.readEvent(2.0);
        ASSERT_TRUE(e) << "the recorder went quiet";
        if ((*e)["event"] == "level") {
            ++levelsSeen;
            EXPECT_TRUE((*e)["mic"].is_null()) << e->dump();
        }
    }
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find("mic"), std::string::npos) << entry.path();
    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back()["counts"], (Json{{"call", 1}, {"mic", 0}}));
    std::vector<std::string> streams;
    EXPECT_TRUE(micAudio(dir_, &streams).empty());
    EXPECT_EQ(streams, std::vector<std::string>{"call"});
    const Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    const auto call = readAudioFile(doc["segments"][0]["file"].get<std::string>()).channel0;
    ASSERT_GT(call.size(), size_t(24000));
    EXPECT_NEAR(testing::toneLevel(std::vector<float>(call.begin() + 4800, call.end() - 2400),
                                   440.0, 24000.0),
                kToneRms, 0.2 * kToneRms);
}

}  // namespace
}  // namespace tern
