// The recorder over the fake platform, real writers in a temporary directory and a manual
// clock: start-up order and failures, call following, blocked audio, levels, cuts and stop.
#include "recording/recorder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/constants.h"
#include "base/events.h"
#include "stream/stream_writer.h"
#include "tests/audio_test_util.h"
#include "tests/fakes/fake_audio_platform.h"
#include "tests/fakes/manual_timer_scheduler.h"
#include "tests/scratch_dir.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using testing::FakeAudioHal;
using testing::FakeAudioPlatform;
using testing::FakeProcess;
using testing::ManualTimerScheduler;

constexpr AudioObjectID kSpeaker = 1;
constexpr AudioObjectID kHeadset = 2;
constexpr int32_t kCallPid = 4242;
const char* const kCallBundle = "org.example.call";

using TempDir = testing::ScratchDir;

Json readJson(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
}

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            std::lock_guard lock(mutex_);
            events_.clear();
        }
        setEventSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            events_.push_back(Json::parse(line));
        });
        fake_.hal.setDevices({{kSpeaker, "speaker"}, {kHeadset, "headset"}});
        fake_.hal.setDefaultOutputDevice(kSpeaker);
    }
    void TearDown() override {
        if (recorder_) recorder_->stop("command");
        recorder_.reset();
        setEventSinkForTesting({});
    }

    // Between the cases of a table: a fresh recording in a fresh directory.
    void restart() {
        TearDown();
        std::error_code ec;
        fs::remove_all(dir_.path() / "rec", ec);
        SetUp();
    }

    // The call application: holds the microphone, maybe plays, to `device`.
    void callApp(bool holdsMic, bool playing, AudioObjectID device = kHeadset,
                 const std::string& bundle = kCallBundle) {
        FakeProcess p = FakeAudioHal::process(10, kCallPid, bundle, holdsMic, playing);
        p.devices = {device};
        fake_.hal.setProcesses({p});
    }

    Recorder& start(const std::string& mode, AppList apps = std::nullopt,
                    double segmentSeconds = 300.0) {
        recorder_ = std::make_unique<Recorder>(
            dir_.path() / "rec", segmentSeconds, mode, std::move(apps), std::nullopt, std::nullopt,
            echoCancel_, live_, ignored_, fake_.platform, timers_,
            [this] { return timers_.nowMs(); }, mic_);
        startMs_ = timers_.nowMs();
        return *recorder_;
    }

    double elapsedMs() { return timers_.nowMs() - startMs_; }

    // Moves the clock in meter periods, letting each period's handlers run at their own time.
    void advanceMs(double ms) {
        for (double done = 0; done < ms; done += 250.0) {
            timers_.advanceMs(250.0);
            recorder_->drain();
        }
    }

    // Audio of `seconds` at a constant value, ending now.
    void feed(StreamWriter& writer, double seconds, float value) {
        writer.appendSamples(std::vector<float>(size_t(seconds * OUT_RATE), value),
                             timers_.nowMs());
    }

    std::vector<Json> events(const std::string& name = "") {
        std::lock_guard lock(mutex_);
        std::vector<Json> out;
        for (const auto& e : events_) {
            if (name.empty() || e["event"] == name) out.push_back(e);
        }
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e["event"] != "level") out.push_back(e["event"]);
        }
        return out;
    }

    Json manifest() { return readJson(dir_.path() / "rec" / "manifest.json"); }

    FakeAudioPlatform fake_;
    ManualTimerScheduler timers_{1000.0};
    TempDir dir_;
    std::unique_ptr<Recorder> recorder_;
    double startMs_ = 0.0;
    bool echoCancel_ = false;           // the next start's
    bool live_ = false;                 // the next start's
    std::vector<std::string> ignored_;  // the next start's
    MicChoice mic_;                     // the next start's

  private:
    std::mutex mutex_;
    std::vector<Json> events_;  // guarded by mutex_
};

// The tap summary in "started" and in the manifest differing, or carrying keys of the wrong
// outcome ("tapped" without a tap, "problem" with one, anything beyond mode and permission
// for "none").
TEST_F(RecorderTest, StartedAndTheManifestCarryTheSameTapSummary) {
    struct Case {
        const char* name;
        const char* mode;
        bool holder;
        std::string permission;
        Json tap;
    };
    Json tapped = Json::array({Json{{"pid", kCallPid}, {"bundle", kCallBundle}}});
    std::vector<Case> cases = {
        {"holder", "mic_holder", true, "granted",
         Json{{"mode", "mic_holder"},
              {"permission", "granted"},
              {"tapped", tapped},
              {"clock", "headset"}}},
        {"no holder", "mic_holder", false, "unknown",
         Json{{"mode", "mic_holder"}, {"permission", "unknown"}, {"problem", "no_mic_holder"}}},
        {"none", "none", true, "denied", Json{{"mode", "none"}, {"permission", "denied"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        callApp(c.holder, true);
        fake_.permissions.systemAudio = c.permission;
        start(c.mode);
        auto started = events("started");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0]["tap"], c.tap);
        EXPECT_EQ(started[0]["dir"], (dir_.path() / "rec").string());
        Json doc = manifest();
        EXPECT_EQ(doc["tap"], c.tap);
        EXPECT_EQ(doc["segments"], Json::array());
        EXPECT_EQ(doc["startMonoMs"], 1000.0);
        // The clock mapping the parent needs is the manifest's, to the millisecond.
        EXPECT_EQ(started[0]["startMonoMs"], doc["startMonoMs"]);
        EXPECT_EQ(started[0]["startWallMs"], doc["startWallMs"]);
        EXPECT_EQ(fake_.taps.liveTaps(), c.tap.contains("tapped") ? 1u : 0u);
        restart();
    }
}

// The arguments a start ignored must reach the parent in "started", and only there: not an
// empty list when there were none, and nothing in the manifest, whose root stays as it was.
TEST_F(RecorderTest, StartedNamesTheIgnoredArgumentsOnlyWhenThereAreAny) {
    start("none");
    ASSERT_EQ(events("started").size(), 1u);
    EXPECT_FALSE(events("started")[0].contains("ignored"));
    restart();
    ignored_ = {"segmentSeconds", "echoCancel"};
    start("none");
    auto started = events("started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["ignored"], Json::array({"segmentSeconds", "echoCancel"}));
    EXPECT_FALSE(manifest().contains("ignored"));
}

// A call application whose name is not UTF-8 voided "started" and every manifest write, as
// neither had a JSON form; the name goes out with U+FFFD in place of the bad byte.
TEST_F(RecorderTest, ANameThatIsNotUtf8KeepsStartedAndTheManifest) {
    fake_.hal.setDevices({{kSpeaker, "speaker"}, {kHeadset, "head\xffset"}});
    callApp(true, true, kHeadset, "org.example.\xff");
    start("mic_holder");
    Json tap{{"mode", "mic_holder"},
             {"permission", "granted"},
             {"tapped", Json::array({Json{{"pid", kCallPid}, {"bundle", "org.example.\uFFFD"}}})},
             {"clock", "head\uFFFDset"}};
    auto started = events("started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["tap"], tap);
    EXPECT_EQ(manifest()["tap"], tap);
}

// "started" without the microphone's source, a holder that appears without the microphone
// moving to the source it captures from, or a mode other than "mic_holder" that moves it.
TEST_F(RecorderTest, TheMicrophoneFollowsTheSourceOfTheCallApplication) {
    constexpr AudioObjectID kHeadsetMic = 3;
    struct Case {
        const char* mode;
        const char* reasonAfter;
    };
    for (Case c : {Case{"mic_holder", "call_app"}, Case{"none", "default"}}) {
        SCOPED_TRACE(c.mode);
        fake_.hal.setDevices({{kSpeaker, "speaker"}, {kHeadset, "headset"}, {kHeadsetMic, "hsm"}});
        fake_.input.setInputs({{"mic", "Microphone"}, {"hsm", "Headset microphone"}}, "mic");
        fake_.hal.setProcesses({});
        start(c.mode);
        EXPECT_EQ(events("started")[0]["mic"],
                  (Json{{"source", "mic"}, {"description", "Microphone"}, {"reason", "default"}}));
        advanceMs(1000);
        FakeProcess call = FakeAudioHal::process(10, kCallPid, kCallBundle, true, true);
        call.devices = {kHeadset};
        call.inputDevices = {kHeadsetMic};
        fake_.hal.setProcesses({call});
        advanceMs(1000);
        auto moved = events("mic_source");
        if (std::string(c.reasonAfter) == "call_app") {
            ASSERT_EQ(moved.size(), 1u);
            EXPECT_EQ(moved[0]["source"], "hsm");
            EXPECT_EQ(moved[0]["description"], "Headset microphone");
            EXPECT_EQ(moved[0]["reason"], "call_app");
            EXPECT_EQ(fake_.input.selected(), "hsm");
            EXPECT_TRUE(fake_.input.running());
        } else {
            EXPECT_TRUE(moved.empty());
            EXPECT_EQ(fake_.input.selected(), "");
        }
        restart();
    }
}

// A source named in "mic" that is not recorded, followed away to the call application's, said
// with another reason, or a name that does not exist that starts a recording of another one.
TEST_F(RecorderTest, ANamedMicrophoneIsRecordedAndFollowedAndAnUnknownOneRefused) {
    constexpr AudioObjectID kHeadsetMic = 3;
    fake_.hal.setDevices({{kSpeaker, "speaker"}, {kHeadset, "headset"}, {kHeadsetMic, "hsm"}});
    fake_.input.setInputs({{"mic", "Microphone"}, {"hsm", "Headset microphone"}}, "mic");
    // The call captures from the default source: the named one wins all the same.
    FakeProcess call = FakeAudioHal::process(10, kCallPid, kCallBundle, true, true);
    call.devices = {kHeadset};
    fake_.hal.setProcesses({call});
    mic_.source = "hsm";
    start("mic_holder");
    EXPECT_EQ(
        events("started")[0]["mic"],
        (Json{{"source", "hsm"}, {"description", "Headset microphone"}, {"reason", "requested"}}));
    EXPECT_EQ(fake_.input.selected(), "hsm");
    advanceMs(2000);
    EXPECT_TRUE(events("mic_source").empty());
    EXPECT_EQ(fake_.input.selected(), "hsm");
    restart();

    mic_.source = "usb-mic";
    try {
        start("mic_holder");
        FAIL() << "a recording of another microphone started";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no microphone source usb-mic");
    }
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(fake_.input.running());
    EXPECT_EQ(fake_.taps.liveTaps(), 0u);
    EXPECT_TRUE(fs::is_empty(dir_.path() / "rec"));
}

// A recording without a microphone that opens it anyway, writes a microphone spool or segment,
// counts one, or breaks the cut, pause and stop that pair the streams.
TEST_F(RecorderTest, WithoutAMicrophoneOnlyTheCallIsRecorded) {
    callApp(true, true);
    mic_.record = false;
    Recorder& r = start("mic_holder", std::nullopt, 5.0);
    EXPECT_EQ(r.mic(), nullptr);
    EXPECT_EQ(fake_.input.startCount(), 0);
    EXPECT_TRUE(events("started")[0]["mic"].is_null());
    fake_.taps.deliverStereo(24000, 0.1f);
    advanceMs(1000);
    for (const auto& e : fs::directory_iterator(dir_.path() / "rec"))
        EXPECT_EQ(e.path().filename().string().find(".mic"), std::string::npos) << e.path();
    const auto levels = events("level");
    ASSERT_FALSE(levels.empty());
    EXPECT_TRUE(levels.back()["mic"].is_null());
    EXPECT_FALSE(levels.back()["call"].is_null());
    advanceMs(4000);
    ASSERT_TRUE(r.pause());
    ASSERT_TRUE(r.resume());
    fake_.taps.deliverStereo(24000, 0.1f);
    advanceMs(1000);
    r.stop("command");
    for (const auto& s : events("segment"))
        EXPECT_EQ(s["stream"], "call");
    EXPECT_GE(events("segment").size(), 2u);
    EXPECT_EQ(events("stopped").at(0)["counts"]["mic"], 0);
    EXPECT_EQ(manifest()["counts"]["mic"], 0);
    EXPECT_EQ(fake_.input.startCount(), 0);
    recorder_.reset();
}

// A microphone that cannot start leaving the call tap running, a manifest that blocks the next
// start, a "started" event, or timers that still fire.
TEST_F(RecorderTest, AMicrophoneThatCannotStartStopsTheTapAndLeavesNoManifest) {
    callApp(true, true);
    fake_.input.failStart("no input device");
    try {
        start("mic_holder");
        FAIL() << "the recorder started without a microphone";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no input device");
    }
    EXPECT_EQ(fake_.taps.liveTaps(), 0u);
    EXPECT_FALSE(fake_.taps.running());
    // The directory holds no recording after all, so that the next start may use it.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "manifest.json"));
    timers_.advanceMs(10000);
    EXPECT_TRUE(events().empty());
}

// Call audio that reached the writer before the microphone failed stayed as the call's spool, so
// the directory was refused as "already holds a recording" and recovery had no manifest for it.
TEST_F(RecorderTest, AFailedStartRemovesWhatTheTappedCallWrote) {
    callApp(true, true);
    fake_.input.onStart([this] {
        for (int cycle = 0; cycle < 40; ++cycle)
            fake_.taps.deliverStereo(1024, 0.25f);
    });
    fake_.input.failStart("no input device");
    // The directory stays, empty, whether it was there or the start made it.
    for (bool made : {false, true}) {
        if (!made) std::filesystem::create_directory(dir_.path() / "rec");
        EXPECT_THROW(start("mic_holder"), std::exception);
        ASSERT_TRUE(std::filesystem::is_directory(dir_.path() / "rec"));
        EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "rec"));
        std::filesystem::remove(dir_.path() / "rec");
    }
}

// A directory that cannot be made reported after files or events already exist.
TEST_F(RecorderTest, ADirectoryThatCannotBeMadeThrowsBeforeAnythingHappens) {
    std::ofstream(dir_.path() / "file") << "x";
    EXPECT_THROW(Recorder(dir_.path() / "file" / "rec", 300.0, "none", std::nullopt, std::nullopt,
                          std::nullopt, false, false, {}, fake_.platform, timers_,
                          [this] { return timers_.nowMs(); }),
                 std::exception);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(fake_.taps.liveTaps(), 0u);
    EXPECT_FALSE(fake_.input.running());
}

// Re-creations closer than 5000 ms apart, a first re-creation held back although none came
// before, or "tapRestarts" not counting them per segment.
TEST_F(RecorderTest, ReCreationsKeepFiveSecondsApartAndAreCountedInTheNextCallEntry) {
    callApp(true, true);
    Recorder& r = start("mic_holder");
    // Playing and no call audio at all: stalled once 3000 ms have passed since the start.
    advanceMs(2000);
    EXPECT_TRUE(events("call_tap").empty());
    advanceMs(1000);
    ASSERT_EQ(events("call_tap").size(), 1u);
    EXPECT_EQ(events("call_tap")[0],
              (Json{{"event", "call_tap"},
                    {"reason", "stalled"},
                    {"clock", "headset"},
                    {"tapped", Json::array({Json{{"pid", kCallPid}, {"bundle", kCallBundle}}})}}));
    // Still stalled every second, yet the next re-creation waits for 5000 ms.
    advanceMs(4750);
    EXPECT_EQ(events("call_tap").size(), 1u);
    advanceMs(250);
    EXPECT_EQ(elapsedMs(), 8000.0);
    EXPECT_EQ(events("call_tap").size(), 2u);

    feed(*r.call(), 0.5, 0.1f);
    feed(*r.mic(), 0.5, 0.1f);
    r.cutNow();
    feed(*r.call(), 0.5, 0.1f);
    r.cutNow();
    auto segments = events("segment");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0]["stream"], "call");
    EXPECT_EQ(segments[0]["tapRestarts"], 2);
    EXPECT_EQ(segments[1]["stream"], "mic");
    EXPECT_EQ(segments[1]["tapRestarts"], 0);
    EXPECT_EQ(segments[2]["tapRestarts"], 0);
}

// "stalled" counted from the start instead of the last cut, raised while the target is
// silent, or missed when audio stops flowing.
TEST_F(RecorderTest, StalledCountsFromTheLastCutAndOnlyWhileTheTargetPlays) {
    struct Case {
        const char* name;
        bool playing;
        double cutAtMs;        // 0: no cut
        double audioUntilMs;   // 0: no call audio
        double expectStallMs;  // 0: none within 9 s
    };
    for (Case c :
         {Case{"before the first cut", true, 0, 0, 3000}, Case{"after a cut", true, 2500, 0, 6000},
          Case{"audio then none", true, 0, 2000, 5000}, Case{"target silent", false, 0, 0, 0},
          Case{"target silent after audio", false, 0, 2000, 0}}) {
        SCOPED_TRACE(c.name);
        callApp(true, c.playing);
        Recorder& r = start("mic_holder");
        double stallAt = 0;
        while (elapsedMs() < 9000 && stallAt == 0) {
            if (c.audioUntilMs > 0 && elapsedMs() < c.audioUntilMs) feed(*r.call(), 0.25, 0.1f);
            advanceMs(250);
            if (c.cutAtMs > 0 && elapsedMs() == c.cutAtMs) r.cutNow();
            if (!events("call_tap").empty()) stallAt = elapsedMs();
        }
        EXPECT_EQ(stallAt, c.expectStallMs);
        if (stallAt > 0) {
            EXPECT_EQ(events("call_tap")[0]["reason"], "stalled");
        }
        restart();
    }
}

// A move of the call's output missed while the target is silent, or reported with the old
// clock.
TEST_F(RecorderTest, FollowsTheCallToAnotherOutputDeviceEvenWhenSilent) {
    callApp(true, false, kHeadset);
    start("mic_holder");
    advanceMs(2000);
    EXPECT_TRUE(events("call_tap").empty());
    callApp(true, false, kSpeaker);
    advanceMs(1000);
    auto taps = events("call_tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0]["reason"], "output_moved");
    EXPECT_EQ(taps[0]["clock"], "speaker");
    // The manifest keeps the tap made at start.
    EXPECT_EQ(manifest()["tap"]["clock"], "headset");
}

// A holder outside "apps" starting the tap (prefix without "."), or a matching one ignored.
TEST_F(RecorderTest, AHolderThatMatchesTheAppsStartsTheMissingTap) {
    struct Case {
        const char* bundle;
        bool appears;
    };
    for (Case c : {Case{"org.example.call", true}, Case{"org.example", true},
                   Case{"org.examplecall", false}, Case{"org.Example.call", false}}) {
        SCOPED_TRACE(c.bundle);
        fake_.hal.setProcesses({});
        start("mic_holder", AppList{{"org.example"}});
        EXPECT_EQ(events("started")[0]["tap"]["problem"], "no_mic_holder");
        advanceMs(1000);
        callApp(true, true, kHeadset, c.bundle);
        advanceMs(1000);
        auto taps = events("call_tap");
        ASSERT_EQ(taps.size(), c.appears ? 1u : 0u);
        if (c.appears) {
            EXPECT_EQ(taps[0]["reason"], "holder_appeared");
            EXPECT_EQ(taps[0]["tapped"][0]["bundle"], c.bundle);
            EXPECT_EQ(fake_.taps.liveTaps(), 1u);
        }
        restart();
    }
}

// A tap left on a call application that has gone while its new process holds the microphone, a
// second process of the application that plays the call left untapped, or a restarted audio
// server whose tap is never made again.
TEST_F(RecorderTest, FollowsTheCallAcrossProcessesRestartsAndTheServer) {
    FakeProcess capture = FakeAudioHal::process(10, kCallPid, kCallBundle, true, false);
    FakeProcess player = FakeAudioHal::process(11, kCallPid + 1, kCallBundle, false, true);
    player.devices = {kHeadset};
    const FakeProcess other = FakeAudioHal::process(12, 5000, "org.other", false, true);
    fake_.hal.setProcesses({capture, player, other});
    start("mic_holder");
    Json tap = events("started")[0]["tap"];
    EXPECT_EQ(tap["tapped"], (Json{{{"pid", kCallPid}, {"bundle", kCallBundle}},
                                   {{"pid", kCallPid + 1}, {"bundle", kCallBundle}}}));
    EXPECT_EQ(tap["clock"], "headset");
    EXPECT_FALSE(tap.contains("problem"));
    EXPECT_EQ(fake_.taps.lastTap()->processes, (std::vector<AudioObjectID>{10, 11}));

    // The application restarts: a new process holds the microphone and plays.
    fake_.hal.setProcesses({FakeAudioHal::process(20, 6000, kCallBundle, true, true), other});
    advanceMs(1000);
    auto taps = events("call_tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0]["reason"], "holders_changed");
    EXPECT_EQ(taps[0]["tapped"], (Json{{{"pid", 6000}, {"bundle", kCallBundle}}}));
    EXPECT_EQ(fake_.taps.liveTaps(), 1u);

    // The audio server restarts: the tap is made again once the spacing allows.
    fake_.hal.restartServer();
    advanceMs(3000);
    EXPECT_EQ(events("call_tap").size(), 1u);
    advanceMs(2000);
    taps = events("call_tap");
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_EQ(taps[1]["reason"], "server_restarted");
    EXPECT_EQ(taps[1]["tapped"][0]["pid"], 6000);
    // Once: later re-creations have reasons of their own (nothing plays into this tap).
    advanceMs(10000);
    int restarts = 0;
    for (const auto& e : events("call_tap"))
        restarts += e["reason"] == "server_restarted" ? 1 : 0;
    EXPECT_EQ(restarts, 1);
}

// A call that plays from a process the tap leaves out (a sub-process bundle) looking healthy.
TEST_F(RecorderTest, ACallPlayingOutsideTheTapIsAProblem) {
    FakeProcess capture = FakeAudioHal::process(10, kCallPid, kCallBundle, true, false);
    FakeProcess renderer = FakeAudioHal::process(
        11, kCallPid + 1, std::string(kCallBundle) + ".renderer", false, true);
    fake_.hal.setProcesses({capture, renderer});
    start("mic_holder", AppList{{kCallBundle}});
    Json tap = events("started")[0]["tap"];
    EXPECT_EQ(tap["tapped"].size(), 1u);
    EXPECT_EQ(tap["problem"], "app_playing_untapped");
    EXPECT_EQ(manifest()["tap"], tap);
}

// A failed re-creation that is not reported with its problem, or that stops the watch for a
// holder.
TEST_F(RecorderTest, AReCreationWithoutAHolderReportsTheProblemAndWaitsForOne) {
    callApp(true, true);
    start("mic_holder");
    callApp(false, true);  // still plays, no longer holds the microphone
    advanceMs(3000);
    auto taps = events("call_tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0],
              (Json{{"event", "call_tap"}, {"reason", "stalled"}, {"problem", "no_mic_holder"}}));
    callApp(true, true);
    advanceMs(4000);
    EXPECT_EQ(events("call_tap").size(), 1u);  // 5000 ms not yet over
    advanceMs(1000);
    ASSERT_EQ(events("call_tap").size(), 2u);
    EXPECT_EQ(events("call_tap")[1]["reason"], "holder_appeared");
}

// Call audio flagged blocked while it holds sound (a sandbox label is no proof), a refusal that
// waits for a re-tap that cannot help, or the report coming more than once.
TEST_F(RecorderTest, DeniedCallAudioIsBlockedOnlyWhileItIsSilent) {
    callApp(true, true);
    fake_.permissions.systemAudio = "denied";
    Recorder& r = start("mic_holder");
    feed(*r.call(), 0.5, 0.1f);
    feed(*r.mic(), 0.5, 0.1f);
    advanceMs(1000);
    EXPECT_TRUE(events("call_audio_blocked").empty());
    r.cutNow();
    r.call()->appendSamples(std::vector<float>(240000, 0.0f), timers_.nowMs());
    feed(*r.mic(), 0.5, 0.1f);
    advanceMs(1000);
    ASSERT_EQ(events("call_audio_blocked").size(), 1u);
    EXPECT_EQ(events("call_audio_blocked")[0],
              (Json{{"event", "call_audio_blocked"}, {"reason", "permission"}}));
    EXPECT_TRUE(events("call_tap").empty());
    r.cutNow();
    auto segments = events("segment");
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0]["stream"], "call");
    EXPECT_EQ(segments[0]["callAudioBlocked"], false);
    EXPECT_EQ(segments[2]["stream"], "call");
    EXPECT_EQ(segments[2]["callAudioBlocked"], true);
    EXPECT_EQ(segments[3]["callAudioBlocked"], false);
}

// Exact zeros from a call that plays, whatever the permission: 9.9 s are nothing yet; 10 s make
// the tap again once ("silent"); 5 s more of zeros report it blocked; a target that does not play
// is never flagged.
TEST_F(RecorderTest, ZerosWhileTheTargetPlaysAreReTappedOnceThenReported) {
    struct Case {
        const char* permission;
        size_t zeros;
        bool playing;
        bool retapped;
    };
    for (Case c : {Case{"granted", 237600, true, false}, Case{"granted", 240000, true, true},
                   Case{"unknown", 240000, true, true}, Case{"granted", 240000, false, false}}) {
        SCOPED_TRACE(std::string(c.permission) + " " + std::to_string(c.zeros));
        callApp(true, c.playing);
        fake_.permissions.systemAudio = c.permission;
        Recorder& r = start("mic_holder");
        r.call()->appendSamples(std::vector<float>(c.zeros, 0.0f), timers_.nowMs());
        feed(*r.mic(), 0.5, 0.1f);
        advanceMs(1000);
        const auto taps = events("call_tap");
        ASSERT_EQ(taps.size(), c.retapped ? 1u : 0u);
        if (c.retapped) {
            EXPECT_EQ(taps[0]["reason"], "silent");
        }
        EXPECT_TRUE(events("call_audio_blocked").empty());
        r.call()->appendSamples(std::vector<float>(120000, 0.0f), timers_.nowMs());
        feed(*r.mic(), 0.5, 0.1f);
        advanceMs(1000);
        const auto blocked = events("call_audio_blocked");
        ASSERT_EQ(blocked.size(), c.retapped ? 1u : 0u);
        if (c.retapped) {
            EXPECT_EQ(blocked[0]["reason"], "silent");
        }
        r.cutNow();
        auto segments = events("segment");
        ASSERT_FALSE(segments.empty());
        EXPECT_EQ(segments[0]["callAudioBlocked"], c.retapped);
        restart();
    }
}

// A call application that opens its microphone after a start without a holder tapped only at
// the next round of the supervision, a second later, or a watch that goes on after the tap.
TEST_F(RecorderTest, AHolderThatAppearsAfterTheStartIsTappedAtOnce) {
    fake_.hal.setProcesses({});
    start("mic_holder", AppList{{kCallBundle}});
    EXPECT_EQ(events("started")[0]["tap"]["problem"], "no_mic_holder");
    advanceMs(1300);
    // A capture that "apps" does not admit is looked at and left alone.
    FakeProcess other = FakeAudioHal::process(30, 7000, "org.recorder", true, false);
    fake_.hal.setProcesses({other});
    recorder_->drain();
    EXPECT_TRUE(events("call_tap").empty());
    callApp(true, true);
    recorder_->drain();  // no time passes: the notice alone taps it
    ASSERT_EQ(events("call_tap").size(), 1u);
    EXPECT_EQ(events("call_tap")[0]["reason"], "holder_appeared");
    EXPECT_EQ(events("call_tap")[0]["tapped"].size(), 1u);
    advanceMs(3000);
    EXPECT_EQ(events("call_tap").size(), 1u);
}

// Zeros from a call the mixer mutes made again as if the tap were broken, or left unreported:
// 10 s of them are "muted" at once, without a re-tap.
TEST_F(RecorderTest, ZerosFromAMutedCallAreReportedWithoutARetap) {
    FakeProcess p = FakeAudioHal::process(10, kCallPid, kCallBundle, true, true);
    p.devices = {kHeadset};
    p.outputMuted = true;
    fake_.hal.setProcesses({p});
    Recorder& r = start("mic_holder");
    r.call()->appendSamples(std::vector<float>(240000, 0.0f), timers_.nowMs());
    feed(*r.mic(), 0.5, 0.1f);
    advanceMs(1000);
    EXPECT_TRUE(events("call_tap").empty());
    ASSERT_EQ(events("call_audio_blocked").size(), 1u);
    EXPECT_EQ(events("call_audio_blocked")[0],
              (Json{{"event", "call_audio_blocked"}, {"reason", "muted"}}));
}

// A microphone that delivers nothing restarted every second, reported before a restart was
// tried, or reported twice for one silence.
TEST_F(RecorderTest, AQuietMicrophoneIsRestartedOnceThenReported) {
    callApp(true, true);
    Recorder& r = start("mic_holder");
    feed(*r.mic(), 0.5, 0.1f);
    const int startsBefore = fake_.input.startCount();
    advanceMs(4000);
    EXPECT_EQ(fake_.input.startCount(), startsBefore + 1);
    EXPECT_TRUE(events("mic_silent").empty());
    advanceMs(4000);
    ASSERT_EQ(events("mic_silent").size(), 1u);
    EXPECT_EQ(events("mic_silent")[0]["reason"], "no_audio");
    advanceMs(5000);
    EXPECT_EQ(events("mic_silent").size(), 1u);
    EXPECT_EQ(fake_.input.startCount(), startsBefore + 1);
    (void)r;
}

// A microphone that delivers was restarted when it was checked just after a cut, before its next
// buffer: the cut forgot its last arrival, so it counted as silent since its start.
TEST_F(RecorderTest, AMicrophoneCheckedJustAfterACutIsNotSilent) {
    callApp(true, true);
    Recorder& r = start("mic_holder");
    const int startsBefore = fake_.input.startCount();
    for (int i = 0; i < 16; ++i) {
        feed(*r.mic(), 0.25, 0.1f);
        advanceMs(250);
    }
    r.cutNow();
    advanceMs(1000);
    EXPECT_EQ(fake_.input.startCount(), startsBefore);
    EXPECT_TRUE(events("mic_silent").empty());
}

// Mode "none" following the call, reading the call level, or listing call segments.
TEST_F(RecorderTest, ModeNoneNeverTouchesTheCall) {
    callApp(true, true);
    Recorder& r = start("none");
    feed(*r.mic(), 1.0, 0.1f);
    advanceMs(10000);
    EXPECT_TRUE(events("call_tap").empty());
    EXPECT_EQ(fake_.taps.liveTaps(), 0u);
    auto levels = events("level");
    ASSERT_EQ(levels.size(), 40u);
    EXPECT_TRUE(levels[0]["call"].is_null());
    EXPECT_GT(levels[0]["mic"].get<double>(), -30.0);
    EXPECT_EQ(levels[1]["mic"], -120.0);
    r.stop("command");
    auto stopped = events("stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["counts"], (Json{{"call", 0}, {"mic", 1}}));
    recorder_.reset();
}

// Echo cancellation that is not announced, touches a microphone segment whose cut has no call
// audio (which must stay bit for bit as without it), or leaves one with call audio alone.
TEST_F(RecorderTest, EchoCancellationIsAnnouncedAndTouchesOnlyCutsWithCallAudio) {
    callApp(true, true);
    std::map<bool, std::vector<Json>> micSegments;
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        echoCancel_ = on;
        Recorder& r = start("all");
        EXPECT_EQ(events("started").at(0).contains("echoCancel"), on);
        EXPECT_EQ(manifest().value("echoCancel", false), on);
        const std::vector<float> voice = testing::sine(48000, 300, OUT_RATE, 0.2f);
        r.mic()->appendSamples(voice, timers_.nowMs());
        r.cutNow();
        // The next two seconds, on both streams.
        r.call()->appendSamples(voice, timers_.nowMs() + 2000.0);
        r.mic()->appendSamples(voice, timers_.nowMs() + 2000.0);
        r.cutNow();
        for (const Json& e : events("segment")) {
            if (e["stream"] == "mic") micSegments[on].push_back(e);
        }
        restart();
    }
    ASSERT_EQ(micSegments[false].size(), 2u);
    ASSERT_EQ(micSegments[true].size(), 2u);
    EXPECT_EQ(micSegments[true][0]["sha256Base64"], micSegments[false][0]["sha256Base64"]);
    EXPECT_NE(micSegments[true][1]["sha256Base64"], micSegments[false][1]["sha256Base64"]);
    echoCancel_ = false;
}

// Equal levels on the wrong side of either threshold.
TEST(MicQuiet, BoundariesOfBothThresholds) {
    struct Case {
        float call;
        float mic;
        bool quiet;
    };
    const float below = std::nextafter(QUIET_MIC_RMS, 0.0f);
    const float callBelow = std::nextafter(CALL_SPEECH_RMS, 0.0f);
    for (Case c :
         {Case{CALL_SPEECH_RMS, below, true}, Case{CALL_SPEECH_RMS, QUIET_MIC_RMS, false},
          Case{callBelow, below, false}, Case{0.0f, 0.0f, false}, Case{1.0f, 0.0f, true}}) {
        EXPECT_EQ(micQuiet(c.call, c.mic), c.quiet) << c.call << " " << c.mic;
    }
}

// The quiet flag computed from the wrong levels, set on a call entry, or set when the cut has
// no call segment.
TEST_F(RecorderTest, AQuietMicNextToCallSpeechIsListedAsQuiet) {
    callApp(true, true);
    Recorder& r = start("all");
    feed(*r.call(), 1.0, 0.1f);
    feed(*r.mic(), 1.0, 0.001f);
    r.cutNow();
    feed(*r.mic(), 1.0, 0.001f);
    r.cutNow();
    auto segments = events("segment");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0]["micQuiet"], false);
    EXPECT_EQ(segments[1]["stream"], "mic");
    EXPECT_EQ(segments[1]["micQuiet"], true);
    EXPECT_EQ(segments[2]["micQuiet"], false);  // no call segment in that cut
}

// A stop that lists nothing, counts wrongly, completes the manifest after "stopped", or lets
// a timer fire afterwards; a cutNow that moves the segment cadence.
TEST_F(RecorderTest, StopListsTheLastSegmentsAndCompletesTheManifestBeforeStopped) {
    callApp(true, true);
    Recorder& r = start("mic_holder", std::nullopt, 5.0);
    feed(*r.call(), 1.0, 0.1f);
    feed(*r.mic(), 1.0, 0.1f);
    advanceMs(2000);
    r.cutNow();  // a short segment; the timer still cuts at 5 s
    feed(*r.call(), 1.0, 0.1f);
    advanceMs(3000);
    EXPECT_EQ(events("segment").size(), 3u);
    feed(*r.mic(), 1.0, 0.1f);
    advanceMs(1000);
    size_t levelsBefore = events("level").size();
    r.stop("quit");
    timers_.advanceMs(10000);
    EXPECT_EQ(events("level").size(), levelsBefore);

    auto seq = names();
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.front(), "started");
    EXPECT_EQ(seq.back(), "stopped");
    auto segments = events("segment");
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[3]["stream"], "mic");
    EXPECT_EQ(segments[3]["index"], 1);
    auto stopped = events("stopped").at(0);
    EXPECT_EQ(stopped, (Json{{"event", "stopped"},
                             {"reason", "quit"},
                             {"dir", (dir_.path() / "rec").string()},
                             {"counts", Json{{"call", 2}, {"mic", 2}}}}));
    Json doc = manifest();
    EXPECT_EQ(doc["counts"], stopped["counts"]);
    EXPECT_TRUE(doc.contains("stoppedWallMs"));
    ASSERT_EQ(doc["segments"].size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        Json entry = segments[i];
        entry.erase("event");
        EXPECT_EQ(doc["segments"][i], entry);
        EXPECT_EQ(entry.size(), 12u);
        EXPECT_TRUE(fs::exists(entry["file"].get<std::string>()));
    }
    EXPECT_EQ(fake_.taps.liveTaps(), 0u);
    EXPECT_FALSE(fake_.input.running());
    recorder_.reset();
}

// A pause that does not cut at once, keeps the cadence running through it, lets audio of the
// pause into a segment, emits levels while paused, or leaves the manifest without the pause; a
// resume that does not start the cadence afresh; a stop during a pause that writes anything
// more; pause and resume accepted twice.
TEST_F(RecorderTest, PauseCutsAtOnceAndResumeStartsTheCadenceAfresh) {
    Recorder& r = start("none", std::nullopt, 10.0);
    // Less than the 3 s after which a microphone that delivered nothing is restarted.
    advanceMs(2500);
    feed(*r.mic(), 3.0, 0.1f);
    const double pausedAt = timers_.nowMs();
    ASSERT_TRUE(r.pause());
    EXPECT_FALSE(r.pause());
    r.drain();
    ASSERT_EQ(events("segment").size(), 1u);
    // "paused" once, before the pause's segments.
    auto seq = names();
    EXPECT_EQ(std::count(seq.begin(), seq.end(), "paused"), 1);
    EXPECT_EQ(seq, (std::vector<std::string>{"started", "paused", "segment"}));
    EXPECT_EQ(events("segment")[0]["durationMs"], 3000);
    EXPECT_EQ(manifest()["pauses"], Json::array({Json{{"fromMs", pausedAt}}}));

    const size_t levels = events("level").size();
    advanceMs(25000);  // two cadences and more
    feed(*r.mic(), 25.0, 0.5f);
    EXPECT_EQ(events("level").size(), levels);
    EXPECT_EQ(events("segment").size(), 1u);

    const double resumedAt = timers_.nowMs();
    ASSERT_TRUE(r.resume());
    EXPECT_FALSE(r.resume());
    EXPECT_EQ(names().back(), "resumed");
    EXPECT_EQ(manifest()["pauses"], Json::array({Json{{"fromMs", pausedAt}, {"toMs", resumedAt}}}));
    advanceMs(9750);
    feed(*r.mic(), 9.75, 0.2f);
    EXPECT_EQ(events("segment").size(), 1u);  // the cadence counts from the resume
    EXPECT_GT(events("level").size(), levels);
    advanceMs(250);
    auto segments = events("segment");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1]["deviceStartMs"], resumedAt);
    EXPECT_EQ(segments[1]["durationMs"], 9750);
    EXPECT_NEAR(segments[1]["levelDb"].get<double>(), dbfs(0.2f), 0.01);

    feed(*r.mic(), 0.5, 0.2f);
    const double pausedAgainAt = timers_.nowMs();
    ASSERT_TRUE(r.pause());
    feed(*r.mic(), 0.5, 0.5f);  // timed before the pause, but it came after its cut
    advanceMs(1000);
    feed(*r.mic(), 1.0, 0.5f);
    r.stop("command");
    EXPECT_FALSE(r.resume());
    segments = events("segment");
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[2]["durationMs"], 500);
    Json doc = manifest();
    EXPECT_EQ(doc["counts"], (Json{{"call", 0}, {"mic", 3}}));
    ASSERT_EQ(doc["pauses"].size(), 2u);
    // The recording ended paused: its last pause has no end.
    EXPECT_EQ(doc["pauses"][1], (Json{{"fromMs", pausedAgainAt}}));
    recorder_.reset();
}

// Live audio that is missing, stands for another stream, or does not say so in "started".
TEST_F(RecorderTest, LiveSendsEachStreamsSamplesAsAudioEvents) {
    live_ = true;
    Recorder& r = start("none");
    EXPECT_EQ(events("started").at(0)["live"], true);
    feed(*r.mic(), 0.5, 0.25f);
    r.drain();
    auto audio = events("audio");
    ASSERT_FALSE(audio.empty());
    size_t bytes = 0;
    for (const Json& e : audio) {
        EXPECT_EQ(e["stream"], "mic");
        EXPECT_FALSE(e.contains("droppedMs"));
        bytes += e["pcm"].get<std::string>().size() / 4 * 3;
    }
    EXPECT_EQ(bytes, 12000u * 2u);
    EXPECT_EQ(audio[0]["atMs"], timers_.nowMs() - 500.0);
}

}  // namespace
}  // namespace tern
