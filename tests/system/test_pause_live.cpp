// Pause and live audio against a private PipeWire session: the built recorder driven over pipes,
// the test call application playing a tone whose level the test sets while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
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
using testing::RecorderProcess;
using testing::RecordingSystemTest;
using Clock = std::chrono::steady_clock;

constexpr double kCallHz = 440.0;
constexpr double kMicHz = 1000.0;  // the session's microphone tone

// The call application, its tone at `level` until told otherwise.
class LevelCall : public testing::CallApp {
  public:
    explicit LevelCall(double level)
        : CallApp({"--app-id", testing::kCallBundle, "--freq", std::to_string(kCallHz), "--level",
                   std::to_string(level)}) {}
    bool setLevel(double level) {
        send("level " + std::to_string(level));
        return waitLine("level").has_value();
    }
};

// Every event the recorder writes for `seconds`, appended to `into`.
void collectFor(RecorderProcess& rec, double seconds, std::vector<Json>& into) {
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        if (auto e = rec.readEvent(0.05)) into.push_back(*e);
    }
}

// Reads until `name` arrives, keeping every event on the way.
bool collectUntil(RecorderProcess& rec, const std::string& name, std::vector<Json>& into) {
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 10.0) {
        auto e = rec.readEvent(1.0);
        if (!e) continue;
        into.push_back(*e);
        if ((*e)["event"] == name) return true;
    }
    return false;
}

double rmsOf(const std::vector<float>& x, size_t from, size_t count) {
    double sum = 0.0;
    for (size_t i = from; i < from + count; ++i)
        sum += double(x[i]) * double(x[i]);
    return count > 0 ? std::sqrt(sum / double(count)) : 0.0;
}

// The loudest 10 ms window of a decoded file, as RMS.
double loudestWindow(const std::vector<float>& x) {
    double loudest = 0.0;
    for (size_t at = 0; at + 240 <= x.size(); at += 240)
        loudest = std::max(loudest, rmsOf(x, at, 240));
    return loudest;
}

// The share of 100 ms windows that hold nearly all their power at `hz` (a drop between two events
// breaks the phase, so the tone is judged window by window).
double toneShare(const std::vector<float>& x, double hz) {
    size_t windows = 0;
    size_t tone = 0;
    for (size_t at = 0; at + 2400 <= x.size(); at += 2400, ++windows) {
        const std::span<const float> w(x.data() + at, 2400);
        if (testing::toneLevel(w, hz, 24000.0) > 0.9 * rmsOf(x, at, 2400)) ++tone;
    }
    return windows > 0 ? double(tone) / double(windows) : 0.0;
}

std::vector<int16_t> decodePcm(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) break;  // padding
        bits = (bits << 6) | uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes.push_back(uint8_t(bits >> held));
        }
    }
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(uint16_t(bytes[2 * i]) | uint16_t(bytes[2 * i + 1]) << 8);
    return out;
}

// Audio of a pause reaching a file: the call plays its tone only while the recording is paused,
// and no call file may hold any of it; the segments of neither stream may reach into the pause;
// levels while paused; a pause missing from the manifest.
TEST_F(RecordingSystemTest, NothingPlayedDuringAPauseReachesAFile) {
    LevelCall app(0.0);
    ASSERT_TRUE(app.waitLine("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 60).is_null());
    std::vector<Json> events;
    collectFor(rec, 1.5, events);

    rec.send(Json{{"cmd", "pause"}});
    ASSERT_TRUE(collectUntil(rec, "paused", events));
    const size_t pausedAt = events.size();
    ASSERT_TRUE(app.setLevel(0.25));
    collectFor(rec, 1.5, events);
    ASSERT_TRUE(app.setLevel(0.0));
    // The last loud buffers pass through the graph before the resume.
    collectFor(rec, 0.3, events);
    rec.send(Json{{"cmd", "pause"}});
    rec.send(Json{{"cmd", "resume"}});
    ASSERT_TRUE(collectUntil(rec, "resumed", events));
    const size_t resumedAt = events.size();
    rec.send(Json{{"cmd", "resume"}});
    collectFor(rec, 1.5, events);
    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_EQ(events.back()["event"], "stopped");

    std::vector<std::string> errors;
    for (size_t i = 0; i < events.size(); ++i) {
        if (i >= pausedAt && i < resumedAt) {
            EXPECT_NE(events[i]["event"], "level");
        }
        if (events[i]["event"] == "error") errors.push_back(events[i]["code"]);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"already_paused", "not_paused"}));

    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    ASSERT_EQ(doc["pauses"].size(), 1u) << doc.dump();
    const double fromMs = doc["pauses"][0]["fromMs"];
    const double toMs = doc["pauses"][0]["toMs"];
    EXPECT_NEAR(toMs - fromMs, 1900.0, 400.0);
    EXPECT_EQ(doc["counts"], (Json{{"call", 2}, {"mic", 2}}));
    for (const auto& s : doc["segments"]) {
        SCOPED_TRACE(s.dump());
        const double start = s["deviceStartMs"];
        const double end = start + s["durationMs"].get<double>();
        EXPECT_TRUE(end <= fromMs + 1.0 || start >= toMs - 1.0);
        // The pause cuts where it arrives: what was captured before it is all there, also the
        // microphone's last block, still on its way when the pause came.
        if (end <= fromMs + 1.0) {
            EXPECT_GE(end, fromMs - 3.0);
        }
        EXPECT_GT(s["durationMs"].get<double>(), 1000.0);
        const std::vector<float> audio = readAudioFile(s["file"].get<std::string>()).channel0;
        if (s["stream"] == "call") {
            EXPECT_LT(loudestWindow(audio), 1e-4) << "the tone of the pause in a call file";
        } else {
            EXPECT_GT(testing::toneLevel(audio, kMicHz, 24000.0), 0.1);
        }
    }
}

// Live audio with holes, out of order, at another level than the call's, longer than 200 ms,
// beside files that it changes, or that holds up anything else when the parent stops reading
// (and then fails to say how much was dropped).
TEST_F(RecordingSystemTest, LiveAudioCarriesTheCallAsRecorded) {
    LevelCall app(0.25);
    ASSERT_TRUE(app.waitLine("ready"));
    RecorderProcess rec;
    const Json started = startRecording(rec, 5, Json{{"live", true}});
    ASSERT_EQ(started["live"], true);
    std::vector<Json> events;
    collectFor(rec, 3.0, events);
    // The parent does not read for a while: the pipe fills and audio events are dropped.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    collectFor(rec, 1.0, events);
    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_EQ(events.back()["event"], "stopped");

    std::map<std::string, std::vector<float>> samples;
    std::map<std::string, double> firstAt;
    std::map<std::string, double> endAt;
    std::map<std::string, int64_t> dropped;
    std::map<std::string, double> holesMs;  // between events, beyond what was dropped
    size_t segments = 0;
    for (const Json& e : events) {
        if (e["event"] == "segment") ++segments;
        if (e["event"] != "audio") continue;
        const std::string stream = e["stream"];
        const double at = e["atMs"];
        const std::vector<int16_t> pcm = decodePcm(e["pcm"]);
        ASSERT_FALSE(pcm.empty());
        EXPECT_LE(pcm.size(), 4800u);
        const int64_t droppedMs = e.value("droppedMs", int64_t{0});
        if (!firstAt.count(stream)) {
            firstAt[stream] = at;
        } else {
            // In order, and without holes but for what was dropped, which the event says, and
            // the holes that the segments fill with silence (a loaded machine makes some).
            EXPECT_GE(at - endAt[stream], double(droppedMs) - 1.0) << e.dump().substr(0, 120);
            holesMs[stream] += at - endAt[stream] - double(droppedMs);
        }
        dropped[stream] += droppedMs;
        // Only the samples that arrived, for the level; the time line counts the dropped ones.
        for (int16_t v : pcm)
            samples[stream].push_back(float(v) / 32768.0f);
        endAt[stream] = at + double(pcm.size()) / 24.0;
    }
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_GT(dropped["call"] + dropped["mic"], 0) << "the parent's pause dropped nothing";
    // Every segment came despite the drops.
    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    EXPECT_EQ(doc["segments"].size(), segments);
    EXPECT_FALSE(doc.contains("live"));

    const std::vector<float>& call = samples["call"];
    EXPECT_NEAR(rmsOf(call, 0, call.size()), 0.25 / std::sqrt(2.0), 0.01);
    EXPECT_GE(toneShare(call, kCallHz), 0.95);
    EXPECT_GE(toneShare(samples["mic"], kMicHz), 0.95);

    // The live call spans the call's segments exactly, and the files are as without "live".
    double filesStart = 1e300;
    double filesEnd = 0.0;
    std::map<std::string, double> gapMs;
    for (const auto& s : doc["segments"]) {
        gapMs[s["stream"]] += s["gapMs"].get<double>();
        if (s["stream"] != "call") continue;
        SCOPED_TRACE(s.dump());
        EXPECT_EQ(s.size(), 12u);
        EXPECT_NEAR(s["levelDb"].get<double>(), -15.1, 2.0);
        const fs::path file = s["file"].get<std::string>();
        EXPECT_EQ(s["sha256Base64"], sha256Base64(readFileBytes(file)));
        filesStart = std::min(filesStart, s["deviceStartMs"].get<double>());
        filesEnd =
            std::max(filesEnd, s["deviceStartMs"].get<double>() + s["durationMs"].get<double>());
    }
    for (const char* stream : {"call", "mic"})
        EXPECT_NEAR(holesMs[stream], gapMs[stream], 2.0) << stream;
    EXPECT_NEAR(firstAt["call"], filesStart, 1.0);
    EXPECT_NEAR(endAt["call"], filesEnd, 2.0);
}

}  // namespace
}  // namespace tern
