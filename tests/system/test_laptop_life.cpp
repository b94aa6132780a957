// A laptop's real life on a private PipeWire session with pipewire-pulse: a microphone source
// suspended and resumed under the recording, a call application that plays exact zeros, and a
// microphone that hears nothing at all. Each is told to the parent, and sound is kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "tests/audio_test_util.h"
#include "tests/recorder_process.h"
#include "tests/system/pw_session.h"
#include "tests/system/recording_fixture.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::kCallBundle;
using testing::RecorderProcess;

class LaptopLifeSystemTest : public testing::RecordingSystemTest {
  protected:
    static void SetUpTestSuite() {
        if (fs::exists(testing::kCallAppFile)) {
            session_ = std::make_unique<testing::PipeWireSession>(2, false, true);
        }
    }

    static std::vector<Json> until(RecorderProcess& rec, double seconds) {
        std::vector<Json> seen;
        const auto t0 = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
            if (auto e = rec.readEvent(0.1)) seen.push_back(*e);
        }
        return seen;
    }

    static std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
        std::vector<Json> out;
        for (const auto& e : events) {
            if (e["event"] == name) out.push_back(e);
        }
        return out;
    }
};

// The microphone track staying digital silence after its source was suspended and resumed
// (what a card's suspend does) while the source itself delivers again.
TEST_F(LaptopLifeSystemTest, ASuspendedAndResumedSourceIsReadAgainAtOnce) {
    RecorderProcess rec;
    Json options{{"tap", "none"}};
    ASSERT_FALSE(startRecording(rec, 60, options).is_null());
    until(rec, 2.0);
    ASSERT_EQ(std::system("pactl suspend-source tern-mic 1"), 0);
    until(rec, 1.0);
    ASSERT_EQ(std::system("pactl suspend-source tern-mic 0"), 0);
    const auto after = until(rec, 4.0);
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_FALSE(rec.untilStopped().empty());

    // From one second after the resume, every level event hears the source again.
    const auto levels = named(after, "level");
    ASSERT_GE(levels.size(), 12u);
    for (size_t i = 4; i < levels.size(); ++i) {
        EXPECT_GT(levels[i]["mic"].get<double>(), -40.0) << "level " << i << " after the resume";
    }
    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    ASSERT_EQ(doc["segments"].size(), 1u);
    const auto mic = readAudioFile(doc["segments"][0]["file"].get<std::string>()).channel0;
    ASSERT_GT(mic.size(), size_t(6 * 24000));
    // The last two seconds of the file hold the source's tone.
    const std::vector<float> tail(mic.end() - 2 * 24000, mic.end());
    EXPECT_GT(testing::toneLevel(tail, 1000.0, 24000.0), 0.05);
}

// A call application that plays while its stream delivers exact zeros (muted at the source, a
// tap that feeds nothing) giving a silent call track and no event, and a microphone that hears
// nothing at all going unreported.
TEST_F(LaptopLifeSystemTest, ZerosFromAPlayingCallAndASilentMicrophoneAreReported) {
    ASSERT_EQ(std::system("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                          "node.name=tern-deaf media.class=Audio/Source/Virtual "
                          "object.linger=true audio.position=[ MONO ] }' >/dev/null"),
              0);
    ASSERT_TRUE(
        testing::eventually([] { return std::system("pw-cli ls Node | grep -q tern-deaf") == 0; }));
    testing::CallApp app({"--app-id", kCallBundle, "--freq", "440", "--level", "0",
                          "--capture-target", "tern-deaf"});
    ASSERT_TRUE(app.waitReady());
    RecorderProcess rec;
    const Json started = startRecording(rec, 60);
    ASSERT_FALSE(started.is_null());
    ASSERT_EQ(started["mic"]["source"], "tern-deaf");
    const auto events = until(rec, 17.0);
    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    ASSERT_FALSE(rest.empty());

    const auto taps = named(events, "call_tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0]["reason"], "silent");
    const auto blocked = named(events, "call_audio_blocked");
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0]["reason"], "silent");
    const auto silent = named(events, "mic_silent");
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(
        silent[0],
        (Json{{"event", "mic_silent"}, {"reason", "digital_silence"}, {"source", "tern-deaf"}}));
    for (const auto& e : rest) {
        if (e["event"] == "segment" && e["stream"] == "call") {
            EXPECT_EQ(e["callAudioBlocked"], true);
        }
    }
    (void)std::system("pw-cli destroy tern-deaf >/dev/null 2>&1");
}

}  // namespace
}  // namespace tern
