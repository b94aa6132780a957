// Recordings end to end through the built binary on the test backend (TERN_AUDIO=test): every
// event path of a recording driven by test-control commands, with no audio server anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/audio_file.h"
#include "platform/clock.h"
#include "tests/audio_test_util.h"
#include "tests/recorder_process.h"
#include "tests/scratch_dir.h"

namespace tern {
namespace {

using nlohmann::json;
using testing::RecorderProcess;
using testing::ScratchDir;

constexpr int32_t kAppPid = 5000001;

// No audio server reachable, whatever the machine runs: a test that reaches PipeWire fails.
std::vector<std::string> isolatedEnv(const std::string& audio) {
    static const std::string dir = [] {
        auto d =
            std::filesystem::temp_directory_path() / ("tern-testaudio-" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        return d.string();
    }();
    return {"TERN_AUDIO=" + audio, "XDG_RUNTIME_DIR=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir,
            "PIPEWIRE_REMOTE=tern-none", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir + "/no-bus"};
}

// A recorder on generated audio, with every event it wrote kept in order.
class TestAudioRecorder {
  public:
    explicit TestAudioRecorder(const std::string& audio = "test") : p_({}, isolatedEnv(audio)) {}

    // The next event named `name`, keeping every event before it; none on timeout.
    std::optional<json> next(const std::string& name, double timeoutSeconds = 10.0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            const double left =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto e = p_.readEvent(left);
            if (!e) return std::nullopt;
            seen_.push_back(*e);
            if ((*e)["event"] == name) return e;
        }
    }

    // A test action; the answer that the world changed, or an error event.
    json act(json action) {
        action["cmd"] = "test";
        p_.send(action);
        for (;;) {
            auto e = p_.readEvent(10.0);
            if (!e) return json();
            seen_.push_back(*e);
            if ((*e)["event"] == "test_done" || (*e)["event"] == "error") return *e;
        }
    }

    json start(json args = json::object()) {
        args["cmd"] = "start";
        args["dir"] = dir().string();
        if (!args.contains("segmentSeconds")) args["segmentSeconds"] = 60;
        p_.send(args);
        auto started = next("started");
        return started ? *started : json();
    }

    std::vector<json> stop() {
        p_.send(json{{"cmd", "stop"}});
        next("stopped", 30.0);
        return seen("segment");
    }

    std::vector<json> seen(const std::string& name) const {
        std::vector<json> out;
        for (const auto& e : seen_) {
            if (e["event"] == name) out.push_back(e);
        }
        return out;
    }

    // The events of any of these names, in the order they came.
    std::vector<json> seenOf(const std::vector<std::string>& names) const {
        std::vector<json> out;
        for (const auto& e : seen_) {
            if (std::find(names.begin(), names.end(), e["event"]) != names.end()) out.push_back(e);
        }
        return out;
    }

    void send(const json& command) { p_.send(command); }
    std::filesystem::path dir() const { return scratch_.path() / "rec"; }
    json manifest() const { return json::parse(std::ifstream(dir() / "manifest.json")); }

  private:
    RecorderProcess p_;
    ScratchDir scratch_;
    std::vector<json> seen_;
};

json done(const std::string& action) {
    return json{{"event", "test_done"}, {"action", action}};
}

// The first segment of `stream` in `segments`, or null.
json segmentOf(const std::vector<json>& segments, const std::string& stream) {
    for (const auto& s : segments) {
        if (s["stream"] == stream) return s;
    }
    return json();
}

// ------------------------------------------------------------------ a recording end to end

// The whole path on generated audio: what was tapped and read, segments on the cadence with the
// call's speech at its level and the quiet microphone lifted, live audio that arrives in real
// time and runs on without holes, a pause in the manifest, and digests that match the files.
TEST(TestAudioRecording, RecordsBothStreamsEndToEnd) {
    TestAudioRecorder r;
    auto ready = r.next("ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(
        *ready,
        (json{{"event", "ready"}, {"audio", "test"}, {"systemAudio", "granted"}, {"version", 1}}));
    json started = r.start({{"segmentSeconds", 5}, {"live", true}});
    EXPECT_EQ(started["tap"],
              (json{{"mode", "mic_holder"},
                    {"permission", "granted"},
                    {"clock", "tern-test-speakers"},
                    {"tapped", {{{"bundle", "org.tern.TestCall"}, {"pid", kAppPid}}}}}));
    EXPECT_EQ(started["mic"], (json{{"source", "tern-test-mic"},
                                    {"description", "Test microphone"},
                                    {"reason", "call_app"}}));

    // Live audio comes within a fraction of a second of its capture.
    double worstLateMs = 0.0;
    for (int i = 0; i < 20; ++i) {
        auto audio = r.next("audio");
        ASSERT_TRUE(audio);
        const double samples = double((*audio)["pcm"].get<std::string>().size()) * 3 / 4 / 2;
        worstLateMs =
            std::max(worstLateMs, monoMs() - ((*audio)["atMs"].get<double>() + samples / 24.0));
    }
    EXPECT_LT(worstLateMs, 1500.0);
    ASSERT_TRUE(r.next("segment", 8.0));
    ASSERT_TRUE(r.next("segment", 5.0));
    r.send(json{{"cmd", "pause"}});
    ASSERT_TRUE(r.next("paused"));
    r.send(json{{"cmd", "resume"}});
    ASSERT_TRUE(r.next("resumed"));
    ASSERT_TRUE(r.next("level", 5.0));
    const auto segments = r.stop();

    ASSERT_GE(segments.size(), 4u);
    const json call = segmentOf(segments, "call");
    const json mic = segmentOf(segments, "mic");
    EXPECT_NEAR(call["durationMs"].get<double>(), 5000.0, 100.0);
    EXPECT_NEAR(mic["durationMs"].get<double>(), 5000.0, 200.0);
    EXPECT_NEAR(call["deviceStartMs"].get<double>(), mic["deviceStartMs"].get<double>(), 100.0);
    EXPECT_GT(call["levelDb"].get<double>(), -30.0);
    EXPECT_LT(call["levelDb"].get<double>(), -12.0);
    EXPECT_GT(mic["gainDb"].get<double>(), 3.0);
    EXPECT_EQ(call["gapMs"], 0);
    EXPECT_EQ(mic["gapMs"], 0);
    for (const auto& s : segments) {
        EXPECT_EQ(fileSha256Base64(std::filesystem::path(s["file"].get<std::string>()), false),
                  s["sha256Base64"])
            << s["file"];
        EXPECT_FALSE(s["micQuiet"].get<bool>());
    }

    const json manifest = r.manifest();
    EXPECT_EQ(manifest["counts"],
              (json{{"call", segments.size() / 2}, {"mic", segments.size() / 2}}));
    ASSERT_EQ(manifest["pauses"].size(), 1u);
    EXPECT_LT(manifest["pauses"][0]["fromMs"], manifest["pauses"][0]["toMs"]);

    // Each stream's live events follow each other sample by sample, apart from the pause (and
    // within a millisecond across a cut).
    std::map<std::string, double> endOf;
    size_t jumps = 0;
    for (const auto& a : r.seen("audio")) {
        const std::string stream = a["stream"];
        const double at = a["atMs"];
        const double samples = double(a["pcm"].get<std::string>().size()) * 3 / 4 / 2;
        if (endOf.count(stream) && std::abs(at - endOf[stream]) > 1.0) ++jumps;
        endOf[stream] = at + samples / 24.0;
    }
    EXPECT_LE(jumps, 2u);  // one per stream at the pause
}

// A click placed at a time lands in the segment at the sample that time names: the graph's
// timestamps carry through the writers onto the timeline, for both streams.
TEST(TestAudioRecording, ClickLandsWhereItsTimeSays) {
    TestAudioRecorder r;
    EXPECT_EQ(r.act({{"action", "app_silent"}}), done("app_silent"));
    EXPECT_EQ(r.act({{"action", "mic_mute"}, {"source", "tern-test-mic"}}), done("mic_mute"));
    r.start();
    std::map<std::string, double> clickMs;
    for (const char* stream : {"call", "mic"}) {
        json answer = r.act({{"action", "click"}, {"stream", stream}});
        ASSERT_EQ(answer["event"], "test_done") << answer;
        clickMs[stream] = answer["atMs"];
    }
    ASSERT_TRUE(r.next("level", 5.0));
    ASSERT_TRUE(r.next("level", 5.0));
    ASSERT_TRUE(r.next("level", 5.0));
    const auto segments = r.stop();
    for (const char* stream : {"call", "mic"}) {
        SCOPED_TRACE(stream);
        const json seg = segmentOf(segments, stream);
        ASSERT_TRUE(seg.is_object());
        const auto samples = testing::ffmpegDecode(seg["file"].get<std::string>());
        ASSERT_FALSE(samples.empty());
        size_t peak = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i]) > std::abs(samples[peak])) peak = i;
        }
        EXPECT_GT(std::abs(samples[peak]), 0.05f);
        EXPECT_NEAR(seg["deviceStartMs"].get<double>() + double(peak) / 24.0, clickMs[stream], 1.5);
    }
}

// ------------------------------------------------------------------ the call tap follows

struct RetapCase {
    const char* name;
    std::vector<json> before;  // test actions before the start
    json start;
    std::vector<json> after;  // test actions once started
    json expected;            // the call_tap event
};

class TestAudioRetap : public ::testing::TestWithParam<RetapCase> {};

// Each reason the tap is made again, from the world change that gives it, with what the new tap
// takes; the segments count the re-tap.
TEST_P(TestAudioRetap, ReasonAndNewTap) {
    const auto& c = GetParam();
    TestAudioRecorder r;
    for (const auto& a : c.before)
        ASSERT_EQ(r.act(a)["event"], "test_done") << a;
    json started = r.start(c.start);
    ASSERT_EQ(started["event"], "started");
    ASSERT_TRUE(r.next("level"));
    for (const auto& a : c.after)
        ASSERT_EQ(r.act(a)["event"], "test_done") << a;
    auto tap = r.next("call_tap", 10.0);
    ASSERT_TRUE(tap);
    EXPECT_EQ(*tap, c.expected);
    ASSERT_TRUE(r.next("level"));
    const auto segments = r.stop();
    const json call = segmentOf(segments, "call");
    ASSERT_TRUE(call.is_object());
    EXPECT_GE(call["tapRestarts"].get<int>(), 1);
}

const json kAppTapped = {{{"bundle", "org.tern.TestCall"}, {"pid", kAppPid}}};
const json kRestartedTapped = {{{"bundle", "org.tern.TestCall"}, {"pid", kAppPid + 1}}};

INSTANTIATE_TEST_SUITE_P(Reasons, TestAudioRetap,
                         ::testing::Values(RetapCase{"AppRestarted",
                                                     {},
                                                     json::object(),
                                                     {{{"action", "app_restart"}}},
                                                     {{"event", "call_tap"},
                                                      {"reason", "holders_changed"},
                                                      {"clock", "tern-test-speakers"},
                                                      {"tapped", kRestartedTapped}}},
                                           RetapCase{"AppMoved",
                                                     {},
                                                     json::object(),
                                                     {{{"action", "app_move"},
                                                       {"to", "tern-test-headphones"}}},
                                                     {{"event", "call_tap"},
                                                      {"reason", "output_moved"},
                                                      {"clock", "tern-test-headphones"},
                                                      {"tapped", kAppTapped}}},
                                           RetapCase{"AppStalled",
                                                     {},
                                                     json::object(),
                                                     {{{"action", "app_stall"}}},
                                                     {{"event", "call_tap"},
                                                      {"reason", "stalled"},
                                                      {"clock", "tern-test-speakers"},
                                                      {"tapped", kAppTapped}}},
                                           RetapCase{"ServerRestarted",
                                                     {},
                                                     json::object(),
                                                     {{{"action", "server_restart"}}},
                                                     {{"event", "call_tap"},
                                                      {"reason", "server_restarted"},
                                                      {"clock", "tern-test-speakers"},
                                                      {"tapped", kAppTapped}}},
                                           RetapCase{"ServerRestartedInModeAll",
                                                     {},
                                                     {{"tap", "all"}},
                                                     {{{"action", "server_restart"}}},
                                                     {{"event", "call_tap"},
                                                      {"reason", "server_restarted"},
                                                      {"clock", "tern-test-speakers"},
                                                      {"tapped", json::array()}}},
                                           RetapCase{"HolderAppeared",
                                                     {{{"action", "app_quit"}}},
                                                     json::object(),
                                                     {{{"action", "app_start"}}},
                                                     {{"event", "call_tap"},
                                                      {"reason", "holder_appeared"},
                                                      {"clock", "tern-test-speakers"},
                                                      {"tapped", kRestartedTapped}}}),
                         [](const auto& p) { return std::string(p.param.name); });

// A call that stalls inside a segment and comes back leaves its hole in that segment, filled
// and counted, at its length on the graph's clock.
TEST(TestAudioTiming, StallInsideASegmentIsAFilledGap) {
    TestAudioRecorder r;
    r.start();
    ASSERT_TRUE(r.next("level", 5.0));
    EXPECT_EQ(r.act({{"action", "app_stall"}}), done("app_stall"));
    ASSERT_TRUE(r.next("call_tap", 8.0));
    EXPECT_EQ(r.act({{"action", "app_stall"}, {"on", false}}), done("app_stall"));
    ASSERT_TRUE(r.next("level", 5.0));
    ASSERT_TRUE(r.next("level", 5.0));
    ASSERT_TRUE(r.next("level", 5.0));
    const json call = segmentOf(r.stop(), "call");
    ASSERT_TRUE(call.is_object());
    EXPECT_GE(call["gapMs"].get<double>(), 2900.0);
    EXPECT_LT(call["gapMs"].get<double>(), 8000.0);
}

// ------------------------------------------------------------------ the microphone follows

struct MicCase {
    const char* name;
    std::vector<json> before;
    json start;
    std::vector<json> after;
    std::vector<json> expected;  // mic_format_changed, mic_source and mic_restart_failed, in order
};

class TestAudioMic : public ::testing::TestWithParam<MicCase> {};

// Each way the microphone changes under a recording, and what the recording says of it.
TEST_P(TestAudioMic, RestartsAndSays) {
    const auto& c = GetParam();
    TestAudioRecorder r;
    for (const auto& a : c.before)
        ASSERT_EQ(r.act(a)["event"], "test_done") << a;
    ASSERT_EQ(r.start(c.start)["event"], "started");
    for (const auto& a : c.after)
        ASSERT_EQ(r.act(a)["event"], "test_done") << a;
    // The restart follows the input's notice, or the next once-a-second check; two levels more
    // show that nothing else follows.
    const std::vector<std::string> kinds = {"mic_format_changed", "mic_source", "error"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (r.seenOf(kinds).size() < c.expected.size() &&
           std::chrono::steady_clock::now() < deadline) {
        r.next("level", 1.0);
    }
    r.next("level", 1.0);
    r.next("level", 1.0);
    EXPECT_EQ(r.seenOf(kinds), c.expected);
    r.stop();
}

const json kMic2Source = {{"event", "mic_source"},
                          {"source", "tern-test-mic2"},
                          {"description", "Test headset microphone"},
                          {"reason", "call_app"}};

INSTANTIATE_TEST_SUITE_P(
    Changes, TestAudioMic,
    ::testing::Values(
        MicCase{"FormatChanged",
                {},
                json::object(),
                {{{"action", "mic_channels"}, {"source", "tern-test-mic"}, {"channels", 2}}},
                {{{"event", "mic_format_changed"}, {"channels", 2}}}},
        MicCase{"CallAppSwitched",
                {},
                json::object(),
                {{{"action", "app_capture"}, {"source", "tern-test-mic2"}}},
                {{{"event", "mic_format_changed"}, {"channels", 2}}, kMic2Source}},
        MicCase{"SourceGoneGivesTheDefault",
                {{{"action", "mic_default"}, {"source", "tern-test-mic2"}}},
                {{"tap", "none"}},
                {{{"action", "mic_unplug"}, {"source", "tern-test-mic2"}}},
                {{{"event", "mic_format_changed"}, {"channels", 1}},
                 {{"event", "mic_source"},
                  {"source", "tern-test-mic"},
                  {"description", "Test microphone"},
                  {"reason", "default"}}}},
        MicCase{"DefaultChangedInModeAll",
                {},
                {{"tap", "all"}},
                {{{"action", "mic_default"}, {"source", "tern-test-mic2"}}},
                {{{"event", "mic_format_changed"}, {"channels", 2}},
                 {{"event", "mic_source"},
                  {"source", "tern-test-mic2"},
                  {"description", "Test headset microphone"},
                  {"reason", "default"}}}},
        MicCase{"NoMicrophoneLeft",
                {},
                json::object(),
                {{{"action", "mic_unplug"}, {"source", "tern-test-mic2"}},
                 {{"action", "mic_unplug"}, {"source", "tern-test-mic"}}},
                {{{"event", "error"},
                  {"code", "mic_restart_failed"},
                  {"message", "no input device"}}}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tern
