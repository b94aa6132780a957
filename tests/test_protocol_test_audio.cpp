// Recordings end to end through the built binary on the test backend (TERN_AUDIO=test): every
// event path of a recording driven by test-control commands, with no audio server anywhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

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

    // The next event named `name`, keeping every event before it; none on timeout. Events that
    // came while an action waited for its answer count: a world change may be answered by the
    // recorder before the action is.
    std::optional<json> next(const std::string& name, double timeoutSeconds = 10.0) {
        while (unread_ < seen_.size()) {
            const json& e = seen_[unread_++];
            if (e["event"] == name) return e;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            const double left =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto e = p_.readEvent(left);
            if (!e) return std::nullopt;
            seen_.push_back(*e);
            unread_ = seen_.size();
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

    // Until a level shows call audio taken in (a new tap delivers within a cycle, but the level
    // may come first).
    bool callAudioFlows(double timeoutSeconds = 5.0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            auto level = next("level", timeoutSeconds);
            if (level && (*level)["call"].is_number() && (*level)["call"].get<double>() > -100.0)
                return true;
        }
        return false;
    }

    void send(const json& command) { p_.send(command); }
    RecorderProcess& process() { return p_; }
    std::filesystem::path dir() const { return scratch_.path() / "rec"; }
    json manifest() const { return json::parse(std::ifstream(dir() / "manifest.json")); }

  private:
    RecorderProcess p_;
    ScratchDir scratch_;
    std::vector<json> seen_;
    size_t unread_ = 0;  // the first of seen_ that `next` has not passed
};

// The holders' pids, bundles and playing flags (members added beside them do not matter here).
json holdersOf(const json& event) {
    json out = json::array();
    for (const auto& h : event["holders"])
        out.push_back({{"bundle", h["bundle"]}, {"output", h["output"]}, {"pid", h["pid"]}});
    return out;
}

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

// The last segment of `stream`, or null.
json lastSegmentOf(const std::vector<json>& segments, const std::string& stream) {
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if ((*it)["stream"] == stream) return *it;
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
    const auto countOf = [&segments](const char* stream) {
        return std::count_if(segments.begin(), segments.end(),
                             [stream](const json& seg) { return seg["stream"] == stream; });
    };
    EXPECT_EQ(manifest["counts"], (json{{"call", countOf("call")}, {"mic", countOf("mic")}}));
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
// A quiet local talker beside a louder call that the microphone does not hear: with no echo to
// learn, nothing tells the talker from an echo, so cancelling must not cost them the gain they
// get without it.
TEST(TestAudioRecording, EchoCancelKeepsTheGainOfAMicrophoneThatHearsNoEcho) {
    std::map<bool, double> gainDb;
    for (bool echoCancel : {false, true}) {
        SCOPED_TRACE(echoCancel ? "echoCancel" : "plain");
        TestAudioRecorder r;
        ASSERT_EQ(r.start({{"segmentSeconds", 5}, {"echoCancel", echoCancel}})["event"], "started");
        ASSERT_TRUE(r.next("segment", 10.0));
        ASSERT_TRUE(r.next("segment", 10.0));
        const json mic = segmentOf(r.stop(), "mic");
        ASSERT_TRUE(mic.is_object());
        gainDb[echoCancel] = mic["gainDb"].get<double>();
    }
    EXPECT_GT(gainDb[false], 6.0);
    EXPECT_NEAR(gainDb[true], gainDb[false], 1.0);
}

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

// Where clicks sit on the timeline of a stream's decoded segments: one time per cluster of
// samples above the threshold (the codec smears a click over a few milliseconds).
std::vector<double> clicksIn(const std::vector<json>& segments, const std::string& stream) {
    std::vector<double> clicks;
    for (const auto& seg : segments) {
        if (seg["stream"] != stream) continue;
        const auto samples = testing::ffmpegDecode(seg["file"].get<std::string>());
        const double startMs = seg["deviceStartMs"];
        for (size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i]) < 0.05f) continue;
            size_t peak = i;
            const size_t end = std::min(samples.size(), i + 1200);  // 50 ms
            for (; i < end; ++i) {
                if (std::abs(samples[i]) > std::abs(samples[peak])) peak = i;
            }
            clicks.push_back(startMs + double(peak) / 24.0);
        }
    }
    return clicks;
}

// Nothing captured during a pause reaches a file: a click in each stream while paused is in no
// segment, while the clicks before and after the pause are, each where its time says.
TEST(TestAudioRecording, NothingCapturedDuringAPauseReachesAFile) {
    TestAudioRecorder r;
    ASSERT_EQ(r.act({{"action", "app_silent"}}), done("app_silent"));
    ASSERT_EQ(r.act({{"action", "mic_mute"}, {"source", "tern-test-mic"}}), done("mic_mute"));
    r.start();
    ASSERT_TRUE(r.next("level"));
    // Clicks in both streams; returns once the graph has played them.
    auto click = [&r] {
        std::map<std::string, double> at;
        for (const char* stream : {"call", "mic"})
            at[stream] = r.act({{"action", "click"}, {"stream", stream}})["atMs"];
        while (monoMs() < std::max(at["call"], at["mic"]) + 100.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return at;
    };
    const auto before = click();
    r.send(json{{"cmd", "pause"}});
    ASSERT_TRUE(r.next("paused"));
    const auto during = click();
    r.send(json{{"cmd", "resume"}});
    ASSERT_TRUE(r.next("resumed"));
    ASSERT_TRUE(r.next("level"));
    const auto after = click();
    ASSERT_TRUE(r.next("level"));
    const auto segments = r.stop();
    const json pause = r.manifest()["pauses"][0];
    EXPECT_LT(pause["fromMs"].get<double>(), during.at("call"));
    EXPECT_GT(pause["toMs"].get<double>(), during.at("mic"));
    for (const char* stream : {"call", "mic"}) {
        SCOPED_TRACE(stream);
        const auto clicks = clicksIn(segments, stream);
        ASSERT_EQ(clicks.size(), 2u);
        EXPECT_NEAR(clicks[0], before.at(stream), 1.5);
        EXPECT_NEAR(clicks[1], after.at(stream), 1.5);
    }
}

// ------------------------------------------------------------------ the call tap follows

struct RetapCase {
    const char* name;
    std::vector<json> before;  // test actions before the start
    json start;
    std::vector<json> after;  // test actions once started
    json expected;            // the call_tap event
    double maxGapMs = 1e9;    // of the call segment that holds the change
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
    ASSERT_TRUE(started["tap"].contains("problem") || r.callAudioFlows());
    for (const auto& a : c.after)
        ASSERT_EQ(r.act(a)["event"], "test_done") << a;
    auto tap = r.next("call_tap", 10.0);
    ASSERT_TRUE(tap);
    EXPECT_EQ(*tap, c.expected);
    // A stalled call stays stalled under its new tap.
    if (c.expected["reason"] != "stalled") {
        ASSERT_TRUE(r.callAudioFlows());
    }
    const auto segments = r.stop();
    const json call = segmentOf(segments, "call");
    ASSERT_TRUE(call.is_object());
    EXPECT_GE(call["tapRestarts"].get<int>(), 1);
    EXPECT_LE(call["gapMs"].get<double>(), c.maxGapMs);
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
                                                      {"tapped", kRestartedTapped}},
                                                     // The running tap hears the new process.
                                                     50.0},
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
    ASSERT_TRUE(r.callAudioFlows());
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
    // The restart follows the input's notice, or the once-a-second checks; two levels more show
    // that nothing else follows.
    const std::vector<std::string> kinds = {"mic_format_changed", "mic_source", "error",
                                            "mic_silent"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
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
        MicCase{"SourceStalled",
                {},
                json::object(),
                {{{"action", "mic_stall"}, {"source", "tern-test-mic"}}},
                {{{"event", "mic_format_changed"}, {"channels", 1}},
                 {{"event", "mic_silent"}, {"reason", "no_audio"}, {"source", "tern-test-mic"}}}},
        MicCase{"NoMicrophoneLeft",
                {},
                json::object(),
                {{{"action", "mic_unplug"}, {"source", "tern-test-mic2"}},
                 {{"action", "mic_unplug"}, {"source", "tern-test-mic"}}},
                {{{"event", "error"},
                  {"code", "mic_restart_failed"},
                  {"message", "no input device"}}}}),
    [](const auto& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------ refusals and tap problems

struct StartCase {
    const char* name;
    std::vector<json> before;
    json expected;  // the start's answer: an error, or the "tap" of "started"
};

class TestAudioStart : public ::testing::TestWithParam<StartCase> {};

// What the world refuses a start with, and the tap problems a start records beside the
// microphone: the exact answer for each.
TEST_P(TestAudioStart, AnswersForTheWorld) {
    const auto& c = GetParam();
    TestAudioRecorder r;
    for (const auto& a : c.before)
        ASSERT_EQ(r.act(a)["event"], "test_done") << a;
    r.send(json{{"cmd", "start"}, {"dir", r.dir().string()}});
    std::optional<json> answer;
    while ((answer = r.next(c.expected.contains("code") ? "error" : "started")) &&
           (*answer)["event"] == "error" && (*answer)["code"] == "bad_command") {
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.expected.contains("code") ? *answer : (*answer)["tap"], c.expected);
    if (c.expected.contains("code")) {
        // A refused start leaves nothing it wrote.
        EXPECT_TRUE(!std::filesystem::exists(r.dir()) || std::filesystem::is_empty(r.dir()));
    } else {
        EXPECT_EQ(r.manifest()["tap"], c.expected);
    }
}

json startFailed(const std::string& message) {
    return {{"event", "error"}, {"code", "start_failed"}, {"message", message}};
}

json tapProblem(const std::string& problem) {
    return {{"mode", "mic_holder"}, {"permission", "granted"}, {"problem", problem}};
}

json failTap(const std::string& step) {
    return {{"action", "tap_fail"}, {"step", step}};
}

INSTANTIATE_TEST_SUITE_P(
    World, TestAudioStart,
    ::testing::Values(
        StartCase{"MicDenied",
                  {{{"action", "permissions"}, {"mic", "denied"}}},
                  {{"event", "error"},
                   {"code", "mic_denied"},
                   {"message", "the microphone permission is not granted"}}},
        StartCase{"NoMicrophone",
                  {{{"action", "mic_unplug"}, {"source", "tern-test-mic"}},
                   {{"action", "mic_unplug"}, {"source", "tern-test-mic2"}}},
                  startFailed("no input device")},
        StartCase{"ServerDown",
                  {{{"action", "server_down"}}},
                  startFailed("no audio server could be reached")},
        StartCase{"NoMicHolder", {{{"action", "app_quit"}}}, tapProblem("no_mic_holder")},
        StartCase{"TapCreateFails", {failTap("create")}, tapProblem("tap_create_failed")},
        StartCase{"TapFormatFails", {failTap("format")}, tapProblem("tap_format_failed")},
        StartCase{"AggregateFails", {failTap("aggregate")}, tapProblem("aggregate_failed")},
        StartCase{"TapStartFails", {failTap("start")}, tapProblem("tap_start_failed")},
        StartCase{"HelperPlaysTheCall",
                  {{{"action", "helper"}}},
                  {{"mode", "mic_holder"},
                   {"permission", "granted"},
                   {"clock", "tern-test-speakers"},
                   {"tapped", kAppTapped},
                   {"problem", "app_playing_untapped"}}}),
    [](const auto& p) { return std::string(p.param.name); });

// Catches a call-alone start refused for a microphone permission it does not need, or one that
// opens the microphone after all.
TEST(TestAudioStartCallAlone, NeedsNoMicrophonePermission) {
    TestAudioRecorder r;
    ASSERT_EQ(r.act({{"action", "permissions"}, {"mic", "denied"}})["event"], "test_done");
    const json started = r.start({{"mic", false}});
    ASSERT_EQ(started["event"], "started") << started;
    EXPECT_TRUE(started["mic"].is_null());
    ASSERT_TRUE(r.callAudioFlows());
    const std::vector<json> segments = r.stop();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0]["stream"], "call");
    EXPECT_EQ(r.manifest()["counts"], (json{{"call", 1}, {"mic", 0}}));
}

// The temporary tap of request_system_audio reports the step that failed, then its answer.
TEST(TestAudioRequests, SystemAudioRequestReportsTheFailedStep) {
    TestAudioRecorder r;
    ASSERT_EQ(r.act(failTap("aggregate"))["event"], "test_done");
    r.send(json{{"cmd", "request_system_audio"}});
    auto error = r.next("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(
        *error,
        (json{{"event", "error"}, {"code", "aggregate_failed"}, {"message", "system audio tap"}}));
    EXPECT_TRUE(r.next("system_audio_requested", 5.0));
}

// Without an audio server the permissions read as they do on a machine without one, and the
// process list says there is none.
TEST(TestAudioRequests, ServerDownReadsAsNoServer) {
    TestAudioRecorder r;
    ASSERT_EQ(r.act({{"action", "server_down"}})["event"], "test_done");
    r.send(json{{"cmd", "permissions"}});
    auto permissions = r.next("permissions");
    ASSERT_TRUE(permissions);
    EXPECT_EQ(*permissions,
              (json{{"event", "permissions"}, {"mic", "granted"}, {"systemAudio", "unknown"}}));
    ASSERT_EQ(r.act({{"action", "server_down"}, {"on", false}})["event"], "test_done");
    EXPECT_EQ(r.start()["event"], "started");
}

// ------------------------------------------------------------------ what the segments say

// Denied system audio: the tap hears only zeros, which after 10 s counts as blocked by the
// permission at once (no new tap can mend it), and the call segment cut then says so.
TEST(TestAudioSegments, DeniedSystemAudioIsBlocked) {
    TestAudioRecorder r;
    ASSERT_EQ(r.act({{"action", "permissions"}, {"systemAudio", "denied"}})["event"], "test_done");
    EXPECT_EQ(r.start({{"segmentSeconds", 5}})["tap"]["permission"], "denied");
    auto blocked = r.next("call_audio_blocked", 14.0);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, (json{{"event", "call_audio_blocked"}, {"reason", "permission"}}));
    EXPECT_TRUE(r.seen("call_tap").empty());
    // Zeros after the event, so that the last cut holds some (the event may follow a cut).
    ASSERT_TRUE(r.next("level"));
    ASSERT_TRUE(r.next("level"));
    const json last = lastSegmentOf(r.stop(), "call");
    ASSERT_TRUE(last.is_object());
    EXPECT_TRUE(last["callAudioBlocked"].get<bool>()) << last;
}

// A call application that plays exact zeros gets its tap made again once ("silent"), then
// counts as blocked when the zeros go on; a microphone muted beside the call's speech is a quiet
// microphone, and is reported silent once a restart did not bring its sound back.
TEST(TestAudioSegments, SilentCallAndMutedMicrophone) {
    TestAudioRecorder r;
    ASSERT_EQ(r.act({{"action", "mic_mute"}, {"source", "tern-test-mic"}})["event"], "test_done");
    r.start({{"segmentSeconds", 5}});
    // The first cut: the call speaks, the microphone is muted.
    auto first = r.next("segment", 8.0);
    ASSERT_TRUE(first);
    auto firstMic = r.next("segment", 5.0);
    ASSERT_TRUE(firstMic);
    EXPECT_FALSE((*first)["micQuiet"].get<bool>());
    EXPECT_TRUE((*firstMic)["micQuiet"].get<bool>()) << *firstMic;

    ASSERT_EQ(r.act({{"action", "app_silent"}})["event"], "test_done");
    auto retap = r.next("call_tap", 13.0);
    ASSERT_TRUE(retap);
    EXPECT_EQ((*retap)["reason"], "silent");
    auto blocked = r.next("call_audio_blocked", 8.0);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(*blocked, (json{{"event", "call_audio_blocked"}, {"reason", "silent"}}));
    const auto silent = r.seen("mic_silent");
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0], (json{{"event", "mic_silent"},
                               {"reason", "digital_silence"},
                               {"source", "tern-test-mic"}}));
    ASSERT_TRUE(r.next("level"));
    ASSERT_TRUE(r.next("level"));
    const json last = lastSegmentOf(r.stop(), "call");
    ASSERT_TRUE(last.is_object());
    EXPECT_TRUE(last["callAudioBlocked"].get<bool>()) << last;
    EXPECT_EQ(r.seen("call_audio_blocked").size(), 1u);
}

// ------------------------------------------------------------------ the watch

// The holders follow the call application while a recording runs (its own capture is never a
// holder); a change of playing alone is not news.
TEST(TestAudioWatch, HoldersFollowTheApplication) {
    TestAudioRecorder r;
    r.start();
    r.send(json{{"cmd", "watch"}});
    auto first = r.next("mic_holders");
    ASSERT_TRUE(first);
    EXPECT_EQ(holdersOf(*first),
              (json{{{"bundle", "org.tern.TestCall"}, {"output", true}, {"pid", kAppPid}}}));
    ASSERT_EQ(r.act({{"action", "app_pause"}})["event"], "test_done");
    ASSERT_EQ(r.act({{"action", "app_quit"}})["event"], "test_done");
    auto gone = r.next("mic_holders", 5.0);
    ASSERT_TRUE(gone);
    EXPECT_EQ(holdersOf(*gone), json::array());
    ASSERT_EQ(r.act({{"action", "app_start"}})["event"], "test_done");
    auto back = r.next("mic_holders", 5.0);
    ASSERT_TRUE(back);
    EXPECT_EQ(holdersOf(*back),
              (json{{{"bundle", "org.tern.TestCall"}, {"output", true}, {"pid", kAppPid + 1}}}));
    r.stop();
}

// ------------------------------------------------------------------ the test command itself

struct ControlCase {
    const char* name;
    json command;
    std::string message;  // of the bad_command answer; empty: test_done
};

class TestAudioControlForm : public ::testing::TestWithParam<ControlCase> {};

// Each malformed test command is refused with what is wrong, and the world is left alone.
TEST_P(TestAudioControlForm, RefusesWithTheReason) {
    const auto& c = GetParam();
    auto t = testing::runRecorder(c.command.dump() + "\n", {}, isolatedEnv("test"));
    ASSERT_EQ(t.lines.size(), 2u);
    const json answer = json::parse(t.lines[1]);
    if (c.message.empty()) {
        EXPECT_EQ(answer["event"], "test_done") << answer;
    } else {
        EXPECT_EQ(answer,
                  (json{{"event", "error"}, {"code", "bad_command"}, {"message", c.message}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Form, TestAudioControlForm,
    ::testing::Values(
        ControlCase{"NoAction", {{"cmd", "test"}}, "test needs \"action\""},
        ControlCase{"ActionNotText", {{"cmd", "test"}, {"action", 3}}, "test needs \"action\""},
        ControlCase{"UnknownAction",
                    {{"cmd", "test"}, {"action", "APP_QUIT"}},
                    "unknown test action APP_QUIT"},
        ControlCase{"MoveWithoutTarget",
                    {{"cmd", "test"}, {"action", "app_move"}},
                    "test app_move needs \"to\""},
        ControlCase{"MoveToNowhere",
                    {{"cmd", "test"}, {"action", "app_move"}, {"to", "hdmi"}},
                    "test app_move: unknown output \"hdmi\" (there are tern-test-speakers, "
                    "tern-test-headphones)"},
        ControlCase{"UnknownSource",
                    {{"cmd", "test"}, {"action", "mic_unplug"}, {"source", "usb"}},
                    "test mic_unplug: unknown source \"usb\" (there are tern-test-mic, "
                    "tern-test-mic2)"},
        ControlCase{"OnNotBoolean",
                    {{"cmd", "test"}, {"action", "app_stall"}, {"on", "yes"}},
                    "test app_stall: \"on\" must be true or false"},
        ControlCase{"ChannelsOutOfRange",
                    {{"cmd", "test"},
                     {"action", "mic_channels"},
                     {"source", "tern-test-mic"},
                     {"channels", 9}},
                    "test mic_channels needs \"channels\": 1 to 8"},
        ControlCase{"PermissionUnknownWord",
                    {{"cmd", "test"}, {"action", "permissions"}, {"mic", "maybe"}},
                    "test permissions: mic must be granted, denied or undetermined"},
        ControlCase{"TapStepUnknown",
                    {{"cmd", "test"}, {"action", "tap_fail"}, {"step", "all"}},
                    "test tap_fail: step must be create, format, aggregate, start or empty"},
        ControlCase{"ClickStreamUnknown",
                    {{"cmd", "test"}, {"action", "click"}, {"stream", "both"}},
                    "test click: stream must be call or mic"},
        ControlCase{"CaptureFromTheDefault",
                    {{"cmd", "test"}, {"action", "app_capture"}, {"source", ""}},
                    ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The test command exists only on the test backend: elsewhere, and for any other value of
// TERN_AUDIO, it is an unknown command and "ready" does not claim generated audio.
TEST(TestAudioCommand, OnlyOnTheTestBackend) {
    for (const char* audio : {"", "Test", "test ", "pipewire"}) {
        SCOPED_TRACE(std::string("TERN_AUDIO=") + audio);
        auto t = testing::runRecorder("{\"cmd\":\"test\",\"action\":\"app_quit\"}\n", {},
                                      isolatedEnv(audio));
        ASSERT_EQ(t.lines.size(), 2u);
        EXPECT_EQ(json::parse(t.lines[0]).count("audio"), 0u);
        EXPECT_EQ(t.lines[1],
                  R"({"code":"bad_command","event":"error","message":"unknown command test"})");
    }
}

// "list" on the test backend shows the world's processes, with every identifier.
TEST(TestAudioCommand, ListShowsTheCallApplication) {
    auto t = testing::runRecorder("", {"list"}, isolatedEnv("test"));
    EXPECT_EQ(t.status, 0);
    std::vector<std::string> processes;
    for (const auto& line : t.lines) {
        if (json::parse(line)["event"] == "process") processes.push_back(line);
    }
    EXPECT_EQ(processes, std::vector<std::string>{
                             R"({"appId":"org.tern.TestCall","appName":"Test Call",)"
                             R"("binary":"tern-test-call","bundle":"org.tern.TestCall",)"
                             R"("event":"process","holdsMic":true,"pid":5000001,"playing":true,)"
                             R"("portalAppId":null})"});
}

// "list" also shows the microphones by the names that "mic" takes; a start names one of them,
// none, or one that is not there.
TEST(TestAudioCommand, ListShowsTheSourcesAndStartTakesOneByName) {
    auto t = testing::runRecorder("", {"list"}, isolatedEnv("test"));
    EXPECT_EQ(t.status, 0);
    std::vector<std::string> sources;
    for (const auto& line : t.lines) {
        if (json::parse(line)["event"] == "source") sources.push_back(line);
    }
    EXPECT_EQ(sources,
              (std::vector<std::string>{
                  R"({"channels":1,"default":true,"description":"Test microphone",)"
                  R"("event":"source","name":"tern-test-mic","rate":48000})",
                  R"({"channels":2,"default":false,"description":"Test headset microphone",)"
                  R"("event":"source","name":"tern-test-mic2","rate":48000})"}));

    {
        TestAudioRecorder rec;
        const json started = rec.start({{"mic", "tern-test-mic2"}});
        EXPECT_EQ(started["mic"], (json{{"source", "tern-test-mic2"},
                                        {"description", "Test headset microphone"},
                                        {"reason", "requested"}}));
        ASSERT_TRUE(rec.callAudioFlows());
        const auto segments = rec.stop();
        ASSERT_EQ(segments.size(), 2u);
    }
    {
        TestAudioRecorder rec;
        rec.send(json{{"cmd", "start"}, {"dir", rec.dir().string()}, {"mic", "tern-nope"}});
        auto refused = rec.next("error");
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["message"], "no microphone source tern-nope");
        EXPECT_TRUE(std::filesystem::is_empty(rec.dir()));
    }
    {
        TestAudioRecorder rec;
        const json started = rec.start({{"mic", false}});
        EXPECT_TRUE(started["mic"].is_null());
        ASSERT_TRUE(rec.callAudioFlows());
        const auto segments = rec.stop();
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0]["stream"], "call");
        EXPECT_EQ(rec.seen("stopped").at(0)["counts"], (json{{"call", 1}, {"mic", 0}}));
        for (const auto& level : rec.seen("level"))
            EXPECT_TRUE(level["mic"].is_null());
    }
}

// ------------------------------------------------------------------ how a recording ends

struct EndingCase {
    const char* name;
    std::function<void(TestAudioRecorder&)> end;
    const char* reason;
};

class TestAudioEnding : public ::testing::TestWithParam<EndingCase> {};

// Every way a recording ends completes it the same way: the final cut listed with digests that
// match, the manifest with its counts and stop time, "stopped" with the reason, and status 0.
TEST_P(TestAudioEnding, CompletesTheRecording) {
    const auto& c = GetParam();
    TestAudioRecorder r;
    r.start();
    ASSERT_TRUE(r.callAudioFlows());
    ASSERT_TRUE(r.next("level"));
    c.end(r);
    auto stopped = r.next("stopped", 30.0);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], c.reason);
    EXPECT_EQ((*stopped)["counts"], (json{{"call", 1}, {"mic", 1}}));
    EXPECT_EQ(r.process().waitExit(), 0);
    const json manifest = r.manifest();
    EXPECT_TRUE(manifest.contains("stoppedWallMs"));
    EXPECT_EQ(manifest["counts"], (*stopped)["counts"]);
    ASSERT_EQ(manifest["segments"].size(), 2u);
    for (const auto& s : manifest["segments"]) {
        EXPECT_EQ(fileSha256Base64(std::filesystem::path(s["file"].get<std::string>()), false),
                  s["sha256Base64"]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, TestAudioEnding,
    ::testing::Values(EndingCase{"Stop",
                                 [](TestAudioRecorder& r) {
                                     r.send(json{{"cmd", "stop"}});
                                     r.process().closeInput();
                                 },
                                 "command"},
                      EndingCase{"Quit",
                                 [](TestAudioRecorder& r) {
                                     r.send(json{{"cmd", "quit"}});
                                 },
                                 "quit"},
                      EndingCase{"EndOfInput",
                                 [](TestAudioRecorder& r) { r.process().closeInput(); },
                                 "stdin_closed"},
                      EndingCase{"Signal",
                                 [](TestAudioRecorder& r) { ::kill(r.process().pid(), SIGTERM); },
                                 "signal"}),
    [](const auto& p) { return std::string(p.param.name); });

// The refusals that only a running recording can give, each leaving it running; afterwards its
// directory is refused as a used one.
TEST(TestAudioLifecycle, RefusalsDuringARecordingAndAUsedDirectory) {
    TestAudioRecorder r;
    r.start();
    auto answer = [&r](const json& command) {
        r.send(command);
        for (;;) {
            auto e = r.process().readEvent(10.0);
            if (!e) return json();
            if ((*e)["event"] != "level" && (*e)["event"] != "segment") return *e;
        }
    };
    auto error = [](const char* code, const char* message) {
        return json{{"event", "error"}, {"code", code}, {"message", message}};
    };
    EXPECT_EQ(answer({{"cmd", "start"}, {"dir", r.dir().string()}}),
              error("already_recording", "a recording is in progress"));
    EXPECT_EQ(answer({{"cmd", "resume"}}), error("not_paused", "the recording is not paused"));
    EXPECT_EQ(answer({{"cmd", "pause"}}), (json{{"event", "paused"}}));
    EXPECT_EQ(answer({{"cmd", "pause"}}),
              error("already_paused", "the recording is paused already"));
    EXPECT_EQ(answer({{"cmd", "stop"}})["event"], "stopped");
    const json refused = answer({{"cmd", "start"}, {"dir", r.dir().string()}});
    EXPECT_EQ(refused["code"], "start_failed");
    EXPECT_NE(refused["message"].get<std::string>().find("already holds a recording"),
              std::string::npos)
        << refused;
}

// Catches a start that takes any file for a recording (a parent's own notes beside it), or one
// that touches such a file.
TEST(TestAudioLifecycle, FilesOfOtherNamesAreNoRecording) {
    TestAudioRecorder r;
    std::filesystem::create_directories(r.dir());
    std::ofstream(r.dir() / "notes.txt") << "call with the bank";
    std::ofstream(r.dir() / ".call-0000.m4a.txt") << "not a temporary of ours";
    ASSERT_EQ(r.start()["event"], "started");
    ASSERT_TRUE(r.callAudioFlows());
    ASSERT_EQ(r.stop().size(), 2u);
    std::ifstream notes(r.dir() / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "call with the bank");
    EXPECT_TRUE(std::filesystem::exists(r.dir() / ".call-0000.m4a.txt"));
}

// Catches a start that records through a link put in the directory's place (into wherever it
// points), or that refuses it without saying so.
TEST(TestAudioLifecycle, ALinkInTheDirectorysPlaceIsRefused) {
    TestAudioRecorder r;
    const std::filesystem::path elsewhere = r.dir().parent_path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, r.dir());
    // Also with a "/" after it, which the kernel would follow.
    for (const std::string& dir : {r.dir().string(), r.dir().string() + "/"}) {
        r.send(json{{"cmd", "start"}, {"dir", dir}});
        const auto refused = r.next("error");
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["code"], "start_failed");
        EXPECT_EQ((*refused)["message"],
                  "cannot record into " + dir + ", a symbolic link: Not a directory");
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Where a kill lands in the life of the spools: before the call's encoder has given back a
// frame, while both spools grow, in a cut (the segment event of one stream is out, the other's
// encode and both ends are under way), in the cut of a pause, and in the stop's final cut.
struct KillCase {
    const char* name;
    int levels;  // level events before the kill (a quarter second each)
    double segmentSeconds;
    const char* command;  // sent just before the kill, if any
    bool atFirstSegment;  // the kill comes with the first segment event
};

class TestAudioKilled : public ::testing::TestWithParam<KillCase> {};

// Catches a kill that leaves a spool recover cannot complete, a recovered file that does not
// match its digest or does not decode, and audio lost beyond the last second before the kill
// (start-up and the meter's cadence allowed for), in either stream.
TEST_P(TestAudioKilled, RecoverCompletesEveryStream) {
    const KillCase& c = GetParam();
    ScratchDir scratch;
    const auto dir = scratch.path() / "rec";
    double recordedMs = 0.0;
    {
        TestAudioRecorder r;
        r.send(json{{"cmd", "start"}, {"dir", dir.string()}, {"segmentSeconds", c.segmentSeconds}});
        ASSERT_TRUE(r.next("started"));
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < c.levels; ++i)
            ASSERT_TRUE(r.next("level"));
        if (c.atFirstSegment) {
            ASSERT_TRUE(r.next("segment", 30.0));
        }
        if (c.command) r.send(json{{"cmd", c.command}});
        recordedMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        ::kill(r.process().pid(), SIGKILL);
        r.process().waitExit();
    }
    auto t = testing::runRecorder("", {"recover", dir.string()}, isolatedEnv("test"));
    ASSERT_EQ(t.status, 0) << t.stderrText;
    ASSERT_FALSE(t.lines.empty());
    EXPECT_EQ(json::parse(t.lines.back())["event"], "recovered");
    const json manifest = json::parse(std::ifstream(dir / "manifest.json"));
    EXPECT_EQ(manifest["recovered"], true);
    std::map<std::string, double> durationMs;
    for (const auto& s : manifest["segments"]) {
        const std::string file = s["file"];
        EXPECT_EQ(s["sha256Base64"], sha256Base64(readFileBytes(file))) << file;
        const auto decoded = readAudioFile(file).channel0;
        // The decoder gives whole frames of 1024 samples.
        const double decodedMs = static_cast<double>(decoded.size()) / 24.0;
        EXPECT_GE(decodedMs, s["durationMs"].get<double>() - 1.0) << file;
        EXPECT_LT(decodedMs, s["durationMs"].get<double>() + 1024 / 24.0) << file;
        durationMs[s["stream"]] += s["durationMs"].get<double>();
    }
    for (const char* stream : {"call", "mic"}) {
        // A second may be lost; the first buffers come a meter period after "started".
        EXPECT_GE(durationMs[stream], recordedMs - 1000.0 - 250.0) << stream;
        EXPECT_LE(durationMs[stream], recordedMs + 1000.0) << stream;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_NE(name[0], '.') << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Spools, TestAudioKilled,
                         ::testing::Values(KillCase{"BeforeTheFirstFrame", 0, 60, nullptr, false},
                                           KillCase{"WhileTheSpoolsGrow", 12, 60, nullptr, false},
                                           KillCase{"DuringACut", 0, 5, nullptr, true},
                                           KillCase{"DuringThePausesCut", 8, 60, "pause", false},
                                           KillCase{"DuringTheStop", 8, 60, "stop", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tern
