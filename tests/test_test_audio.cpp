// The test backend without the binary: the world's rules as tables, the voice, and the graph
// thread's buffers and timestamps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/audio_queries.h"
#include "platform/clock.h"
#include "platform/testaudio/test_backend.h"
#include "platform/testaudio/test_voice.h"
#include "platform/testaudio/test_world.h"

namespace tern::testaudio {
namespace {

TestAction act(TestActionKind kind, std::string name = {}, bool on = true) {
    TestAction a;
    a.kind = kind;
    a.name = std::move(name);
    a.on = on;
    return a;
}

// ------------------------------------------------------------------ the world's rules

struct RowsCase {
    const char* name;
    std::vector<TestAction> actions;
    // The call application's row: pid, output, its output's and source's names (empty: none).
    int32_t pid;
    bool output;
    std::string sink;
    std::string source;
    bool helper = false;
};

class TestWorldRows : public ::testing::TestWithParam<RowsCase> {};

// What the HAL reads see after each change: the pid a restart gives, where the application
// plays and captures, a source that is gone giving way to the default, a helper that plays.
TEST_P(TestWorldRows, FollowTheActions) {
    const auto& c = GetParam();
    TestWorld w = initialWorld();
    for (const auto& a : c.actions)
        ASSERT_EQ(applyAction(w, a).error, "");
    const auto rows = processRows(w);
    const TestProcessRow* app = nullptr;
    const TestProcessRow* helper = nullptr;
    for (const auto& r : rows) {
        if (r.appId == kCallAppId) app = &r;
        if (r.appId == kHelperAppId) helper = &r;
    }
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->pid, c.pid);
    EXPECT_EQ(app->id, kProcessBase + AudioObjectID(c.pid));
    EXPECT_TRUE(app->input);
    EXPECT_EQ(app->output, c.output);
    EXPECT_EQ(app->devices,
              c.sink.empty() ? std::vector<AudioObjectID>{} : std::vector{sinkId(w, c.sink)});
    EXPECT_EQ(app->inputDevices,
              c.source.empty() ? std::vector<AudioObjectID>{} : std::vector{sourceId(w, c.source)});
    EXPECT_EQ(helper != nullptr, c.helper);
    if (helper) {
        EXPECT_TRUE(helper->output && helper->audible);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Situations, TestWorldRows,
    ::testing::Values(
        RowsCase{"AtFirst", {}, kFirstTestPid, true, "tern-test-speakers", "tern-test-mic"},
        RowsCase{"Restarted",
                 {act(TestActionKind::AppRestart)},
                 kFirstTestPid + 1,
                 true,
                 "tern-test-speakers",
                 "tern-test-mic"},
        RowsCase{"QuitAndStarted",
                 {act(TestActionKind::AppQuit), act(TestActionKind::AppStart),
                  act(TestActionKind::AppStart)},
                 kFirstTestPid + 1,
                 true,
                 "tern-test-speakers",
                 "tern-test-mic"},
        RowsCase{"Moved",
                 {act(TestActionKind::AppMove, "tern-test-headphones")},
                 kFirstTestPid,
                 true,
                 "tern-test-headphones",
                 "tern-test-mic"},
        RowsCase{
            "Paused", {act(TestActionKind::AppPause)}, kFirstTestPid, false, "", "tern-test-mic"},
        RowsCase{"CapturesTheSecond",
                 {act(TestActionKind::AppCapture, "tern-test-mic2")},
                 kFirstTestPid,
                 true,
                 "tern-test-speakers",
                 "tern-test-mic2"},
        RowsCase{"ItsSourceGone",
                 {act(TestActionKind::AppCapture, "tern-test-mic2"),
                  act(TestActionKind::MicUnplug, "tern-test-mic2")},
                 kFirstTestPid,
                 true,
                 "tern-test-speakers",
                 "tern-test-mic"},
        RowsCase{"NoSourceLeft",
                 {act(TestActionKind::MicUnplug, "tern-test-mic"),
                  act(TestActionKind::MicUnplug, "tern-test-mic2")},
                 kFirstTestPid,
                 true,
                 "tern-test-speakers",
                 ""},
        RowsCase{"DefaultGoneAndBack",
                 {act(TestActionKind::MicUnplug, "tern-test-mic"),
                  act(TestActionKind::MicPlug, "tern-test-mic")},
                 kFirstTestPid,
                 true,
                 "tern-test-speakers",
                 "tern-test-mic"},
        RowsCase{"HelperPlays",
                 {act(TestActionKind::Helper)},
                 kFirstTestPid,
                 false,
                 "",
                 "tern-test-mic",
                 true}),
    [](const auto& p) { return std::string(p.param.name); });

// The server away leaves nothing to read; a restart is a new connection, and so is coming back.
TEST(TestWorld, ServerRestartsAndAbsence) {
    TestWorld w = initialWorld();
    EXPECT_EQ(processRows(w).size(), 1u);
    EXPECT_EQ(w.generation, 1u);
    applyAction(w, act(TestActionKind::ServerRestart));
    EXPECT_EQ(w.generation, 2u);
    applyAction(w, act(TestActionKind::ServerDown));
    EXPECT_TRUE(processRows(w).empty());
    EXPECT_EQ(effectiveDefaultSource(w), "");
    applyAction(w, act(TestActionKind::ServerDown));  // already down: nothing changes
    applyAction(w, act(TestActionKind::ServerDown, {}, false));
    EXPECT_EQ(w.generation, 3u);
    EXPECT_EQ(effectiveDefaultSource(w), "tern-test-mic");
}

// A refused action changes nothing.
TEST(TestWorld, RefusedActionsChangeNothing) {
    TestWorld w = initialWorld();
    TestAction channels = act(TestActionKind::MicChannels, "tern-test-mic");
    channels.channels = 0;
    TestAction permission = act(TestActionKind::Permissions);
    permission.micPermission = "granted";
    permission.systemAudioPermission = "nope";
    for (const TestAction& a :
         {act(TestActionKind::AppMove, "nowhere"), act(TestActionKind::MicUnplug, "nowhere"),
          act(TestActionKind::AppCapture, "nowhere"), channels, permission,
          act(TestActionKind::Permissions), act(TestActionKind::Click, "both")}) {
        TestWorld before = w;
        EXPECT_NE(applyAction(w, a).error, "");
        EXPECT_EQ(w.appSink, before.appSink);
        EXPECT_EQ(w.sources[0].plugged, true);
        EXPECT_EQ(w.sources[0].channels, 1u);
        EXPECT_EQ(w.micPermission, "granted");
        EXPECT_EQ(w.systemAudioPermission, "granted");
        EXPECT_EQ(w.appCapture, "");
    }
}

// ------------------------------------------------------------------ the voice

// Speech-like for the recorder's rules: its loud windows far above its quiet ones, never exact
// zeros, near its level, and the same samples for the same seed.
TEST(TestVoice, IsSpeechLikeAndRepeatable) {
    const uint32_t seconds = 20;
    std::vector<float> a(uint32_t(kTestRate) * seconds);
    std::vector<float> b(a.size());
    TestVoice(VoiceParams{115.0f, 0.25f, 0.0002f, 7}).render(a.data(), uint32_t(a.size()));
    TestVoice voice(VoiceParams{115.0f, 0.25f, 0.0002f, 7});
    for (size_t at = 0; at < b.size(); at += 1024)
        voice.render(b.data() + at, uint32_t(std::min<size_t>(1024, b.size() - at)));
    EXPECT_EQ(a, b);

    std::vector<double> windows;  // RMS per 50 ms
    for (size_t at = 0; at + 2400 <= a.size(); at += 2400) {
        double sum = 0.0;
        for (size_t n = at; n < at + 2400; ++n)
            sum += double(a[n]) * a[n];
        windows.push_back(std::sqrt(sum / 2400));
    }
    std::sort(windows.begin(), windows.end());
    const double quiet = windows[windows.size() / 10];
    const double loud = windows[windows.size() * 9 / 10];
    EXPECT_GT(loud / quiet, 20.0);
    EXPECT_GT(loud, 0.1);
    EXPECT_LT(loud, 0.6);
    EXPECT_EQ(std::count(a.begin(), a.end(), 0.0f), 0);
    EXPECT_LE(*std::max_element(a.begin(), a.end()), 1.0f);
}

// ------------------------------------------------------------------ the graph thread

// Buffers of the tap come in real time, each stamped exactly where the previous one ended; a
// stopped device never runs its block again; a restart of the server ends the tap's stream.
TEST(TestAudioBackend, TapBuffersRunOnTheGraphClock) {
    TestAudio audio;
    const auto holders = micHolders(audio, 1, 2);
    ASSERT_EQ(holders.size(), 1u);

    TapDescription tap;
    tap.processes = {holders[0].id};
    tap.uuid = "U";
    AudioObjectID tapID = 0;
    ASSERT_EQ(audio.createProcessTap(tap, tapID), kAudioHardwareNoError);
    AggregateDeviceDescription agg;
    agg.mainSubDevice = "tern-test-speakers";
    agg.taps = {AggregateSubTap{"U", true}};
    AudioObjectID aggID = 0;
    ASSERT_EQ(audio.createAggregateDevice(agg, aggID), kAudioHardwareNoError);

    std::mutex mutex;
    std::vector<std::pair<double, uint32_t>> cycles;  // first frame's time, frames
    std::atomic<int> afterStop{0};
    std::atomic<bool> stopped{false};
    AudioDeviceIOProcID proc = 0;
    ASSERT_EQ(audio.createIOProcID(
                  aggID,
                  [&](const AudioBufferList& input, double inputMs) {
                      if (stopped) ++afterStop;
                      std::lock_guard lock(mutex);
                      cycles.emplace_back(inputMs, input.mBuffers[0].mDataByteSize / 4);
                  },
                  proc),
              kAudioHardwareNoError);
    ASSERT_EQ(audio.startDevice(aggID, proc), kAudioHardwareNoError);
    const double started = monoMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(audio.stopDevice(aggID, proc), kAudioHardwareNoError);
    stopped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(afterStop, 0);

    std::lock_guard lock(mutex);
    ASSERT_GE(cycles.size(), 15u);
    ASSERT_LE(cycles.size(), 30u);
    for (size_t i = 1; i < cycles.size(); ++i) {
        EXPECT_EQ(cycles[i].second, kQuantumFrames);
        EXPECT_NEAR(cycles[i].first - cycles[i - 1].first, 1000.0 * kQuantumFrames / kTestRate,
                    1e-6);
    }
    // The first buffer holds audio of the cycle that had just passed when the tap started.
    EXPECT_NEAR(cycles[0].first, started, 50.0);
}

// The microphone hands over buffers of the size asked for, tells its observer when its source
// goes, and delivers nothing more from the source that went.
TEST(TestAudioBackend, MicrophoneBuffersAndChanges) {
    TestAudio audio;
    std::atomic<int> buffers{0};
    std::atomic<uint32_t> frames{0};
    std::atomic<int> notices{0};
    const auto token = audio.addConfigurationObserver([&] { ++notices; });
    audio.selectInput("tern-test-mic2");
    EXPECT_EQ(audio.currentInput(), (InputSource{"tern-test-mic2", "Test headset microphone"}));
    const PcmFormat format = audio.inputFormat();
    EXPECT_EQ(format.channels, 2u);
    audio.installTap(4096, format, [&](const PcmBuffer& buffer, double) {
        ++buffers;
        frames = buffer.frameLength();
    });
    std::string error;
    ASSERT_TRUE(audio.start(error)) << error;
    for (int i = 0; i < 100 && buffers < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(frames, 4096u);
    EXPECT_EQ(notices, 0);

    EXPECT_EQ(audio.apply(act(TestActionKind::MicUnplug, "tern-test-mic2")).error, "");
    for (int i = 0; i < 100 && notices == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(audio.currentInput().uid, "tern-test-mic");
    const int before = buffers;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(buffers, before);
    audio.stop();
    audio.removeTap();
    audio.removeConfigurationObserver(token);
}

}  // namespace
}  // namespace tern::testaudio
