// Real recordings against a private PipeWire session: the built recorder driven over pipes,
// the test call application holding the virtual microphone and playing a tone.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/private_file.h"
#include "stream/levels.h"
#include "tests/click.h"
#include "tests/recorder_process.h"
#include "tests/system/pw_session.h"
#include "tests/system/recording_fixture.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using tern::testing::RecorderProcess;
using Clock = std::chrono::steady_clock;

using CallApp = testing::ToneCall;
using testing::kCallBundle;
using testing::RecordingSystemTest;

// A recording that misses the cadence, the tone's level, the level events, the final cut, the
// manifest's counts, or lists files whose bytes do not match their digests.
TEST_F(RecordingSystemTest, RecordsTheCallAndTheMicrophoneOnTheSegmentCadence) {
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    RecorderProcess rec;
    const Json started = startRecording(rec, 5);
    ASSERT_FALSE(started.is_null());
    Json tap = started["tap"];
    EXPECT_EQ(tap["mode"], "mic_holder");
    ASSERT_TRUE(tap.contains("tapped")) << tap.dump();
    EXPECT_EQ(tap["tapped"][0]["bundle"], kCallBundle);
    EXPECT_EQ(tap["clock"], "tern-speaker");

    // Two cuts on the cadence, then stop in the third period.
    std::vector<Json> events;
    std::vector<double> segmentAtS;
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 12.0) {
        auto e = rec.readEvent(1.0);
        if (!e) continue;
        events.push_back(*e);
        if ((*e)["event"] == "segment") {
            segmentAtS.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    events.insert(events.end(), rest.begin(), rest.end());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "stopped");

    ASSERT_EQ(segmentAtS.size(), 4u);  // call and mic at 5 s and at 10 s
    EXPECT_NEAR(segmentAtS[0], 5.0, 1.0);
    EXPECT_NEAR(segmentAtS[2], 10.0, 1.0);

    int levels = 0;
    for (const auto& e : events) {
        if (e["event"] == "level") {
            ++levels;
            EXPECT_TRUE(e["call"].is_number());
        }
    }
    EXPECT_GE(levels, 40);  // four a second for 12 s, a few late ones merged
    EXPECT_LE(levels, 50);

    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    EXPECT_EQ(doc["counts"], (Json{{"call", 3}, {"mic", 3}}));
    EXPECT_EQ(doc["counts"], events.back()["counts"]);
    EXPECT_TRUE(doc.contains("stoppedWallMs"));
    ASSERT_EQ(doc["segments"].size(), 6u);
    for (const auto& s : doc["segments"]) {
        SCOPED_TRACE(s["file"].get<std::string>());
        fs::path file = s["file"].get<std::string>();
        EXPECT_EQ(s["sha256Base64"], sha256Base64(readFileBytes(file)));
        DecodedAudio audio = readAudioFile(file);
        EXPECT_EQ(audio.sampleRate, 24000.0);
        // Decoders hand out the last AAC frame whole (1024 samples at most beyond the end).
        double decodedMs = double(audio.channel0.size()) / 24000.0 * 1000.0;
        EXPECT_GE(decodedMs, s["durationMs"].get<double>() - 1.0);
        EXPECT_LE(decodedMs, s["durationMs"].get<double>() + 1024.0 / 24.0 + 1.0);
        // Both tones at 0.25 of full scale: -15 dBFS of RMS before gain.
        EXPECT_NEAR(s["levelDb"].get<double>(), -15.1, 2.0);
    }
    EXPECT_EQ(rec.waitExit(1.0), std::nullopt);  // "stop" does not end the process
}

// The call not followed to another output, a tap that lost its audio while the call plays not
// taken for stalled, or two re-creations closer than 5000 ms.
TEST_F(RecordingSystemTest, FollowsTheCallWhenItsOutputMovesAndWhenItStalls) {
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 60).is_null());

    app.send("move tern-second");
    ASSERT_TRUE(app.waitFor("moved"));
    auto moved = rec.waitFor("call_tap", 5);
    ASSERT_TRUE(moved);
    auto movedAt = Clock::now();
    EXPECT_EQ((*moved)["reason"], "output_moved");
    EXPECT_EQ((*moved)["clock"], "tern-second");

    // The call plays on while the links into our capture go: no buffers reach the tap.
    testing::shell(
        "for id in $(pw-link -l -I | awk '/\\|->/ && /tern-recorder:input_/ {print $1}'); "
        "do pw-link -d $id; done");
    auto stalled = rec.waitFor("call_tap", 12);
    ASSERT_TRUE(stalled);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - movedAt).count(), 4.9);
    EXPECT_EQ((*stalled)["reason"], "stalled");
    EXPECT_EQ((*stalled)["clock"], "tern-second");

    rec.send(Json{{"cmd", "stop"}});
    auto rest = rec.untilStopped();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back()["event"], "stopped");
    // Both re-creations fell in the one segment period.
    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    int64_t restarts = 0;
    for (const auto& s : doc["segments"])
        restarts += s["tapRestarts"].get<int64_t>();
    EXPECT_EQ(restarts, 2);
}

// A start without any microphone holder failing, or never picking the holder up later.
TEST_F(RecordingSystemTest, PicksUpAHolderThatAppearsAfterTheStart) {
    RecorderProcess rec;
    const Json started = startRecording(rec, 60);
    ASSERT_FALSE(started.is_null());
    EXPECT_EQ(started["tap"]["problem"], "no_mic_holder");
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    auto appeared = rec.waitFor("call_tap", 8);
    ASSERT_TRUE(appeared);
    EXPECT_EQ((*appeared)["reason"], "holder_appeared");
    EXPECT_EQ((*appeared)["tapped"][0]["bundle"], kCallBundle);
    rec.closeInput();  // end of input stops the recording
    auto rest = rec.untilStopped();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back()["reason"], "stdin_closed");
    EXPECT_EQ(rec.waitExit(5.0), 0);
}

// A recorder killed mid-recording leaving a manifest.json that does not parse.
TEST_F(RecordingSystemTest, KillingTheRecorderNeverLeavesAnUnreadableManifest) {
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        RecorderProcess rec;
        ASSERT_TRUE(rec.waitFor("ready"));
        // A directory of its own each round: a start refuses one that holds a recording.
        const fs::path dir = dir_ / std::to_string(round);
        rec.send(startCommand(5, dir));
        ASSERT_TRUE(rec.waitFor("started"));
        // Anywhere in the first period or around the first cut and its listing.
        double killAt = std::uniform_real_distribution<double>(0.2, 6.0)(random);
        readFor(rec, killAt);
        ::kill(rec.pid(), SIGKILL);
        rec.waitExit(5.0);
        std::ifstream in(dir / "manifest.json");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_TRUE(Json::accept(text.str())) << text.str();
    }
}

// Milliseconds on the recorder's own clock (CLOCK_BOOTTIME is the same for every process).
double bootMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Whether a block is mostly one tone: most of its 100 ms windows hold their level at `hz`. A
// window may miss it where the tap started or was made again (silence, a phase jump).
bool mostlyTone(const std::vector<float>& x, double hz) {
    constexpr size_t kWindow = 2400;
    size_t windows = 0;
    size_t tone = 0;
    for (size_t at = 0; at + kWindow <= x.size(); at += kWindow, ++windows) {
        const std::vector<float> w(x.begin() + std::ptrdiff_t(at),
                                   x.begin() + std::ptrdiff_t(at + kWindow));
        const double whole = testing::rms(w);
        if (whole > 0.0 && testing::toneLevel(w, hz, 24000.0) / whole > 0.9) ++tone;
    }
    return windows > 0 && double(tone) >= 0.7 * double(windows);
}

// Every byte of every file in a directory, by name.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files[entry.path().filename().string()] = bytes.str();
    }
    return files;
}

// Checks a finished directory: continuous indices, digests, each stream reaching `untilMs` on
// the capture clock within `lossMs`, and the call tone in the call files.
void expectCompleteUpTo(const fs::path& dir, double untilMs, double lossMs) {
    Json doc = Json::parse(std::ifstream(dir / "manifest.json"));
    ASSERT_TRUE(doc.contains("stoppedWallMs")) << doc.dump();
    std::map<std::string, int64_t> next;
    std::map<std::string, double> endMs;
    for (const auto& s : doc["segments"]) {
        const std::string stream = s["stream"];
        SCOPED_TRACE(s["file"].get<std::string>());
        EXPECT_EQ(s["index"], next[stream]++);
        const fs::path file = s["file"].get<std::string>();
        EXPECT_EQ(s["sha256Base64"], sha256Base64(readFileBytes(file)));
        endMs[stream] = s["deviceStartMs"].get<double>() + s["durationMs"].get<double>();
        if (stream == "call" && s["durationMs"].get<double>() > 1000.0) {
            EXPECT_TRUE(mostlyTone(readAudioFile(file).channel0, 440.0));
        }
    }
    EXPECT_EQ(doc["counts"], (Json{{"call", next["call"]}, {"mic", next["mic"]}}));
    for (const char* stream : {"call", "mic"}) {
        SCOPED_TRACE(stream);
        ASSERT_GT(next[stream], 0);
        EXPECT_GE(endMs[stream], untilMs - lossMs);
        EXPECT_LE(endMs[stream], untilMs + 200.0);
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_NE(entry.path().extension(), ".spool") << entry.path();
    }
}

struct KillCase {
    const char* name;
    double segmentSeconds;
    double fromS;  // the kill falls at random in [fromS, toS) after "started"
    double toS;
    bool begunAhead = false;  // the call's segment file is begun under a temporary name by then
};

// Files of the directory under a temporary name of one of the recording's files.
size_t temporaries(const fs::path& dir) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto target = temporaryTarget(entry.path().filename().string());
        if (target && (*target == "manifest.json" || target->ends_with(".m4a"))) ++n;
    }
    return n;
}

class RecordingKillTest : public RecordingSystemTest,
                          public ::testing::WithParamInterface<KillCase> {};

// A killed recorder losing the audio of its unfinished segment (or more than the last second of
// it), a recovery that breaks the indices or the digests, leaves a file begun ahead behind, or
// is not idempotent.
TEST_P(RecordingKillTest, RecoverKeepsAllButTheLastSecond) {
    const KillCase& c = GetParam();
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, c.segmentSeconds).is_null());
    std::mt19937 random(std::random_device{}());
    const double killAt = std::uniform_real_distribution<double>(c.fromS, c.toS)(random);
    SCOPED_TRACE("kill at " + std::to_string(killAt) + " s");
    readFor(rec, killAt);
    ::kill(rec.pid(), SIGKILL);
    const double killMs = bootMs();
    rec.waitExit(5.0);
    if (c.begunAhead) {
        EXPECT_GE(temporaries(dir_), 1u);
    }

    auto first = testing::runRecorder("", {"recover", dir_.string()});
    EXPECT_EQ(first.status, 0);
    ASSERT_FALSE(first.lines.empty());
    Json recovered = Json::parse(first.lines.back());
    EXPECT_EQ(recovered["event"], "recovered");
    expectCompleteUpTo(dir_, killMs, 1000.0);
    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    EXPECT_EQ(doc["recovered"], true);
    EXPECT_EQ(recovered["counts"], doc["counts"]);
    EXPECT_EQ(temporaries(dir_), 0u);

    const auto before = snapshot(dir_);
    auto second = testing::runRecorder("", {"recover", dir_.string()});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(snapshot(dir_), before);
}

INSTANTIATE_TEST_SUITE_P(Recording, RecordingKillTest,
                         ::testing::Values(KillCase{"InsideALongSegment", 60, 3.0, 9.0},
                                           KillCase{"InTheThirdShortSegment", 5, 10.5, 14.5},
                                           // Its first 10 s are encoded in a file begun ahead.
                                           KillCase{"AfterItsFileIsBegun", 60, 12.0, 15.0, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// SIGTERM ending the process without the final cut, or losing more than the last half second;
// a later start into the same directory changing any byte of it.
TEST_F(RecordingSystemTest, TerminationSignalStopsAndAUsedDirectoryIsRefused) {
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 60).is_null());
    readFor(rec, 6.0);
    const double termMs = bootMs();
    ::kill(rec.pid(), SIGTERM);
    auto stopped = rec.waitFor("stopped", 20);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "signal");
    EXPECT_EQ(rec.waitExit(5.0), 0);
    expectCompleteUpTo(dir_, termMs, 500.0);

    const auto before = snapshot(dir_);
    RecorderProcess again;
    ASSERT_TRUE(again.waitFor("ready"));
    again.send(startCommand(5));
    auto refused = again.waitFor("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], "start_failed");
    EXPECT_NE((*refused)["message"].get<std::string>().find("already holds a recording"),
              std::string::npos);
    again.closeInput();
    EXPECT_EQ(again.waitExit(5.0), 0);
    EXPECT_EQ(snapshot(dir_), before);
}

// A stop that waits behind the cut in progress (echo removal and encoding) and records on
// meanwhile: the final segments of both streams must end where the stop arrived, and a click
// that the call plays a second after the stop was sent must be in no file.
TEST_F(RecordingSystemTest, StopEndsTheRecordingWhereItArrivesDuringACut) {
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 10, Json{{"echoCancel", true}}).is_null());
    // The call's segment of the first cut is listed; its microphone segment is still at work.
    auto first = rec.waitFor("segment", 20);
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["stream"], "call");
    const double stopMs = bootMs();
    rec.send(Json{{"cmd", "stop"}});
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    app.send("click " +
             std::to_string(int64_t(mono.tv_sec) * 1000000000 + mono.tv_nsec + 1000000000));
    const auto rest = rec.untilStopped();
    ASSERT_FALSE(rest.empty());
    ASSERT_EQ(rest.back()["event"], "stopped");
    std::printf("stopped %.0f ms after the stop was sent\n", bootMs() - stopMs);
    // Past the click: a recorder still capturing would have it by now.
    readFor(rec, std::max(0.0, 1.3 - (bootMs() - stopMs) / 1000.0));

    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    std::map<std::string, double> endMs;
    for (const auto& s : doc["segments"]) {
        const double end = s["deviceStartMs"].get<double>() + s["durationMs"].get<double>();
        double& last = endMs[s["stream"].get<std::string>()];
        last = std::max(last, end);
    }
    ASSERT_EQ(endMs.size(), 2u) << doc.dump();
    for (const auto& [stream, end] : endMs) {
        SCOPED_TRACE(stream);
        std::printf("%s ends %.1f ms after the stop was sent\n", stream.c_str(), end - stopMs);
        EXPECT_NEAR(end, stopMs, 50.0);
    }
}

// A start that failed for want of a microphone after the call was tapped left the call's spool
// behind: the next start into the directory was refused ("already holds a recording") and
// recovery found no manifest to complete. The directory must be as it was, and usable at once.
TEST_F(RecordingSystemTest, AStartWithoutMicrophoneLeavesNothingBehind) {
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    testing::shell("pw-cli destroy tern-mic >/dev/null 2>&1");
    ASSERT_TRUE(testing::eventually(
        [&] { return session_->defaultSource().find("tern-mic") == std::string::npos; }));
    const fs::path fresh = dir_ / "fresh";
    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    for (const fs::path& dir : {dir_, fresh}) {
        // The call application still captures (the session falls back to a sink's monitor), so
        // the call is tapped before the microphone is found missing.
        rec.send(Json{{"cmd", "start"}, {"dir", dir.string()}});
        auto failed = rec.waitFor("error");
        ASSERT_TRUE(failed);
        EXPECT_EQ(
            *failed,
            (Json{{"event", "error"}, {"code", "start_failed"}, {"message", "no input device"}}));
    }
    for (const fs::path& dir : {dir_, fresh}) {
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path(), fresh) << "left behind";
    }

    testing::shell(
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
        "node.name=tern-mic node.description=tern-mic media.class=Audio/Source/Virtual "
        "object.linger=true audio.position=[ FL FR ] }' >/dev/null");
    ASSERT_TRUE(testing::eventually(
        [&] { return session_->defaultSource().find("tern-mic") != std::string::npos; }));
    rec.send(Json{{"cmd", "start"}, {"dir", dir_.string()}});
    ASSERT_TRUE(rec.waitFor("started"));
    rec.send(Json{{"cmd", "stop"}});
    auto stopped = rec.waitFor("stopped", 20);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "command");
}

// The call's audio in the last `seconds` of the last call segment.
std::vector<float> lastCallAudio(const fs::path& dir, double seconds) {
    Json doc = Json::parse(std::ifstream(dir / "manifest.json"));
    std::string file;
    for (const auto& s : doc["segments"]) {
        if (s["stream"] == "call") file = s["file"];
    }
    if (file.empty()) return {};
    std::vector<float> audio = readAudioFile(file).channel0;
    const size_t n = std::min(audio.size(), size_t(seconds * 24000.0));
    return std::vector<float>(audio.end() - std::ptrdiff_t(n), audio.end());
}

// An application that captures in one process and plays the call in another going unrecorded
// in the default mode.
TEST_F(RecordingSystemTest, RecordsACallPlayedByAnotherProcessOfTheApplication) {
    testing::CallApp capture({"--app-id", kCallBundle, "--no-play"});
    ASSERT_TRUE(capture.waitReady());
    testing::CallApp player(
        {"--app-id", kCallBundle, "--no-record", "--freq", "660", "--level", "0.25"});
    ASSERT_TRUE(player.waitReady());
    RecorderProcess rec;
    const Json started = startRecording(rec, 60);
    ASSERT_FALSE(started.is_null());
    EXPECT_EQ(started["tap"]["tapped"].size(), 2u) << started.dump();
    EXPECT_FALSE(started["tap"].contains("problem")) << started.dump();
    readFor(rec, 4.0);
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_TRUE(rec.waitFor("stopped", 20));
    EXPECT_TRUE(mostlyTone(lastCallAudio(dir_, 2.0), 660.0));
}

// A CLOCK_MONOTONIC time in ms on the recorder's clock (CLOCK_BOOTTIME).
double bootMsOfMonoNs(int64_t monoNs) {
    timespec boot{};
    timespec mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const double bootMinusMonoMs =
        double(boot.tv_sec - mono.tv_sec) * 1000.0 + double(boot.tv_nsec - mono.tv_nsec) / 1e6;
    return double(monoNs) / 1e6 + bootMinusMonoMs;
}

// Where a click sits in 24 kHz `audio` whose first sample is at `startMs`: the peak of the
// correlation with the click, searched 400 ms around `expectedMs`.
double findClickMs(const std::vector<float>& audio, double startMs, double expectedMs) {
    std::vector<double> click(size_t(testing::clickLength(24000.0)));
    std::vector<double> quadrature(click.size());
    for (size_t k = 0; k < click.size(); ++k) {
        click[k] = testing::clickSample(int64_t(k), 24000.0);
        quadrature[k] = testing::clickSample(int64_t(k), 24000.0, true);
    }
    if (audio.size() <= click.size()) return startMs;
    const auto from = size_t(std::max(0.0, (expectedMs - startMs - 400.0) * 24.0));
    const size_t to =
        std::min(audio.size() - click.size(), size_t((expectedMs - startMs + 400.0) * 24.0));
    double best = -1.0;
    size_t at = 0;
    for (size_t i = from; i < to; ++i) {
        double re = 0.0;
        double im = 0.0;
        for (size_t k = 0; k < click.size(); ++k) {
            re += audio[i + k] * click[k];
            im += audio[i + k] * quadrature[k];
        }
        const double e = re * re + im * im;
        if (e > best) {
            best = e;
            at = i;
        }
    }
    return startMs + double(at) / 24.0;
}

// Where a click played at `atMonoNs` (CLOCK_MONOTONIC) sits in a segment, in ms on the recorder's
// clock.
double clickMs(const Json& segment, int64_t atMonoNs) {
    return findClickMs(readAudioFile(segment["file"].get<std::string>()).channel0,
                       segment["deviceStartMs"].get<double>(), bootMsOfMonoNs(atMonoNs));
}

// Stops the recording and reads the manifest's segments by stream (the last of each).
std::map<std::string, Json> stopForSegments(RecorderProcess& rec, const fs::path& dir) {
    rec.send(Json{{"cmd", "stop"}});
    EXPECT_FALSE(rec.untilStopped().empty());
    const Json doc = Json::parse(std::ifstream(dir / "manifest.json"));
    std::map<std::string, Json> segments;
    for (const auto& seg : doc["segments"])
        segments[seg["stream"].get<std::string>()] = seg;
    return segments;
}

// How far the call's file holds a click played on both at `atMonoNs` after the mic's, in ms.
double callMinusMicMs(const std::map<std::string, Json>& segments, int64_t atMonoNs) {
    return clickMs(segments.at("call"), atMonoNs) - clickMs(segments.at("mic"), atMonoNs);
}

// A call application and a mirror that plays the same clicks into the virtual microphone (not a
// call application), so that one click's place in the call and the mic files shows how the two
// streams line up.
class ClicksOnBoth {
  public:
    ClicksOnBoth()
        : mirror_({"--app-id", "org.tern.testmirror", "--no-record", "--level", "0",
                   "--no-autoconnect", "--node-name", "tern-test-mirror"}) {}

    // Both running, the mirror linked to the virtual microphone.
    bool ready() {
        if (!app.waitFor("ready") || !mirror_.waitLine("ready")) return false;
        for (const char* side : {"FL", "FR"}) {
            int status = -1;
            testing::shell(
                std::string("pw-link tern-test-mirror:output_") + side + " tern-mic:input_" + side,
                &status);
            if (status != 0) return false;
        }
        return true;
    }

    // A click on both half a second from now, once both have played it: its CLOCK_MONOTONIC
    // time.
    int64_t click() {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t at = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + 500000000;
        app.send("click " + std::to_string(at));
        mirror_.send("click " + std::to_string(at));
        EXPECT_TRUE(app.waitFor("click"));
        EXPECT_TRUE(mirror_.waitLine("click"));
        return at;
    }

    CallApp app;

  private:
    testing::CallApp mirror_;
};

// Call and microphone drifting apart when the call's output moves: the time the tap is away must
// become silence in the call file, so that a click played on both at once before the move and
// another after it sit the same distance apart in the two files.
TEST_F(RecordingSystemTest, CallAndMicrophoneStayAlignedAcrossAMove) {
    ClicksOnBoth clicks;
    ASSERT_TRUE(clicks.ready());
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 60).is_null());
    readFor(rec, 1.0);

    const int64_t before = clicks.click();
    readFor(rec, 1.5);
    clicks.app.send("move tern-second");
    ASSERT_TRUE(clicks.app.waitFor("moved"));
    auto moved = rec.waitFor("call_tap", 5);
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["reason"], "output_moved");
    readFor(rec, 1.0);
    const int64_t after = clicks.click();
    readFor(rec, 1.5);

    const std::map<std::string, Json> segments = stopForSegments(rec, dir_);
    ASSERT_EQ(segments.size(), 2u);
    const double offsetBefore = callMinusMicMs(segments, before);
    const double offsetAfter = callMinusMicMs(segments, after);
    std::printf("call minus mic: %.1f ms before the move, %.1f ms after; call gap %.0f ms\n",
                offsetBefore, offsetAfter, segments.at("call")["gapMs"].get<double>());
    EXPECT_NEAR(offsetAfter, offsetBefore, 20.0);
    // The virtual microphone hands on what it is given one graph cycle later (21 ms at the
    // session's quantum); more than that is a misplaced stream.
    EXPECT_NEAR(offsetBefore, 0.0, 30.0);
}

// The speaker and the microphone as one device, which the graph always runs on one driver: the
// recorder reads both through one node of its own (no stream of the microphone's), and the two
// stay aligned and whole there, and when the call moves to a device with a driver of its own and
// the microphone takes a stream again.
class OneDeviceRecordingTest : public RecordingSystemTest {
  protected:
    static void SetUpTestSuite() {
        if (fs::exists(testing::kCallAppFile)) {
            session_ = std::make_unique<testing::PipeWireSession>(2, false, false, true);
        }
    }
};

bool micHasStreamOfItsOwn() {
    return testing::shell("pw-cli ls Node").find("tern-recorder-mic") != std::string::npos;
}

TEST_F(OneDeviceRecordingTest, CallAndMicrophoneThroughOneNodeStayAlignedAndWhole) {
    ClicksOnBoth clicks;
    ASSERT_TRUE(clicks.ready());
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 60).is_null());
    readFor(rec, 1.0);
    const std::string links = testing::shell("pw-link -l");
    EXPECT_NE(links.find("tern-recorder:mic_0"), std::string::npos) << links;
    EXPECT_FALSE(micHasStreamOfItsOwn());

    const int64_t before = clicks.click();
    readFor(rec, 1.5);
    // tern-second drives a group of its own: one node on both would join the two groups.
    clicks.app.send("move tern-second");
    ASSERT_TRUE(clicks.app.waitFor("moved"));
    auto moved = rec.waitFor("call_tap", 5);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(testing::eventually(micHasStreamOfItsOwn));
    readFor(rec, 1.0);
    const int64_t after = clicks.click();
    readFor(rec, 1.5);

    const std::map<std::string, Json> segments = stopForSegments(rec, dir_);
    ASSERT_EQ(segments.size(), 2u);
    const double offsetBefore = callMinusMicMs(segments, before);
    const double offsetAfter = callMinusMicMs(segments, after);
    std::printf(
        "call minus mic: %.1f ms on one node, %.1f ms after the move; gaps call %.0f, "
        "mic %.0f ms\n",
        offsetBefore, offsetAfter, segments.at("call")["gapMs"].get<double>(),
        segments.at("mic")["gapMs"].get<double>());
    // On one node both take the cycle that carries the clicks; after the move the virtual
    // microphone's group and the call's run apart, and the microphone hands on what it is given
    // up to a graph cycle later (21 ms at the session's quantum): more is a misplaced stream.
    EXPECT_NEAR(offsetBefore, 0.0, 10.0);
    EXPECT_NEAR(offsetAfter, 0.0, 30.0);
    // Both tones, at their levels, all along; the move to a stream costs the microphone at most
    // a few cycles.
    EXPECT_GT(segments.at("call")["levelDb"].get<double>(), -25.0);
    EXPECT_GT(segments.at("mic")["levelDb"].get<double>(), -25.0);
    EXPECT_LT(segments.at("mic")["gapMs"].get<double>(), 200.0);
}

// Stalls of the audio server (stopped for 1, 10 and 30 s, as a hung or starved server is)
// misplacing a stream for the rest of the recording: the server hands the cycles it held back
// over in a burst with their old times, and placed by their arrival (over a second late) they put
// a stream as late as the stall was long, its segments ending after the stop. A click played on
// both after the stall must sit where it sat before it relative to the other stream, and the
// last segments end where the stop came.
TEST_F(RecordingSystemTest, CallAndMicrophoneStayAlignedThroughAServerStall) {
    ClicksOnBoth clicks;
    ASSERT_TRUE(clicks.ready());
    std::ifstream pidFile(session_->dir() + "/pids/pipewire");
    pid_t daemon = 0;
    pidFile >> daemon;
    ASSERT_GT(daemon, 0);

    for (double stallS : {1.0, 10.0, 30.0}) {
        SCOPED_TRACE(std::to_string(stallS) + " s stall");
        const fs::path dir = dir_ / ("stall" + std::to_string(int(stallS)));
        RecorderProcess rec;
        ASSERT_FALSE(startRecording(rec, 60, Json{{"dir", dir.string()}}).is_null());
        readFor(rec, 1.0);
        const int64_t before = clicks.click();
        readFor(rec, 1.5);
        ASSERT_EQ(kill(daemon, SIGSTOP), 0);
        readFor(rec, stallS);
        ASSERT_EQ(kill(daemon, SIGCONT), 0);
        readFor(rec, 2.0);
        const int64_t after = clicks.click();
        readFor(rec, 1.5);
        const double stopMs = bootMs();
        rec.send(Json{{"cmd", "stop"}});
        ASSERT_FALSE(rec.untilStopped().empty());

        Json doc = Json::parse(std::ifstream(dir / "manifest.json"));
        std::map<std::string, std::vector<Json>> streams;
        for (const auto& s : doc["segments"])
            streams[s["stream"].get<std::string>()].push_back(s);
        ASSERT_EQ(streams.size(), 2u) << doc.dump();
        // The click's place in the segment of `stream` that holds it.
        auto clickIn = [&](const std::string& stream, int64_t atMonoNs) {
            const double atMs = bootMsOfMonoNs(atMonoNs);
            for (const Json& s : streams[stream]) {
                const double start = s["deviceStartMs"].get<double>();
                if (atMs >= start && atMs < start + s["durationMs"].get<double>()) {
                    return clickMs(s, atMonoNs);
                }
            }
            ADD_FAILURE() << stream << " holds no segment at the click";
            return 0.0;
        };
        const double offsetBefore = clickIn("call", before) - clickIn("mic", before);
        const double offsetAfter = clickIn("call", after) - clickIn("mic", after);
        std::printf("call minus mic: %.1f ms before a %.0f s server stall, %.1f ms after\n",
                    offsetBefore, stallS, offsetAfter);
        EXPECT_NEAR(offsetAfter, offsetBefore, 20.0);
        EXPECT_NEAR(offsetBefore, 0.0, 30.0);
        for (const auto& [stream, segments] : streams) {
            SCOPED_TRACE(stream);
            double end = 0.0;
            for (const Json& s : segments) {
                const double start = s["deviceStartMs"].get<double>();
                EXPECT_GE(start, end - 1.0) << "segments overlap";
                end = start + s["durationMs"].get<double>();
            }
            std::printf("%s ends %.0f ms after the stop, gap %.0f ms\n", stream.c_str(),
                        end - stopMs, segments.back()["gapMs"].get<double>());
            EXPECT_NEAR(end, stopMs, 50.0);
        }
    }
}

// Consecutive call segments overlapped by 27-30 ms on the recorder's clock after the call moved
// to another output and back: a parent lining up call and microphone by deviceStartMs and
// durationMs was off by that much. Each segment must end where the next begins.
TEST_F(RecordingSystemTest, CallSegmentsTileTheirTimelineAcrossTwoMoves) {
    CallApp app;
    ASSERT_TRUE(app.waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 5).is_null());
    const auto t0 = Clock::now();
    auto moveTo = [&](const char* sink, double atSeconds) {
        readFor(rec, atSeconds - std::chrono::duration<double>(Clock::now() - t0).count());
        app.send(std::string("move ") + sink);
        ASSERT_TRUE(app.waitFor("moved"));
        auto retap = rec.waitFor("call_tap", 5);
        ASSERT_TRUE(retap);
        EXPECT_EQ((*retap)["reason"], "output_moved");
    };
    // One move in each of the first two segments; the re-creations keep 5 s apart.
    moveTo("tern-second", 2.0);
    moveTo("tern-speaker", 8.0);
    readFor(rec, 12.5 - std::chrono::duration<double>(Clock::now() - t0).count());
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_TRUE(rec.waitFor("stopped", 20));

    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    std::map<std::string, std::vector<Json>> streams;
    for (const auto& s : doc["segments"])
        streams[s["stream"].get<std::string>()].push_back(s);
    ASSERT_GE(streams["call"].size(), 3u) << doc.dump();
    for (const auto& [stream, segments] : streams) {
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            const double end = segments[i]["deviceStartMs"].get<double>() +
                               segments[i]["durationMs"].get<double>();
            const double next = segments[i + 1]["deviceStartMs"].get<double>();
            std::printf("%s %zu: ends %.0f, next starts %.0f (%+.0f ms), gapMs %lld\n",
                        stream.c_str(), i, end, next, next - end,
                        segments[i]["gapMs"].get<long long>());
            // The call plays throughout: no real hole between segments.
            EXPECT_NEAR(next, end, 5.0) << stream << " " << i;
        }
    }
}

// A tap that stays on a call application that was killed, so the rest of the call is silent.
TEST_F(RecordingSystemTest, FollowsACallApplicationThatRestarts) {
    auto first = std::make_unique<CallApp>(440.0);
    ASSERT_TRUE(first->waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 60).is_null());
    readFor(rec, 2.0);
    ::kill(first->pid(), SIGKILL);
    first.reset();
    CallApp second(660.0);
    ASSERT_TRUE(second.waitFor("ready"));
    const auto readyAt = Clock::now();
    auto retap = rec.waitFor("call_tap", 10);
    ASSERT_TRUE(retap);
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - readyAt).count(), 2.0);
    EXPECT_EQ((*retap)["reason"], "holders_changed");
    EXPECT_EQ((*retap)["tapped"][0]["pid"], second.pid());
    readFor(rec, 3.0);
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_TRUE(rec.waitFor("stopped", 20));
    EXPECT_TRUE(mostlyTone(lastCallAudio(dir_, 2.0), 660.0));
}

// One channel of a 32-bit float WAV file (the example client's merge); empty when unreadable.
std::vector<float> wavChannel(const fs::path& path, int channel, int* channels = nullptr) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return {};
    int count = 0;
    for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4)) {
        const std::string id = bytes.substr(at, 4);
        if (id == "fmt ") {
            uint16_t format = 0;
            uint16_t n = 0;
            std::memcpy(&format, bytes.data() + at + 8, 2);
            std::memcpy(&n, bytes.data() + at + 10, 2);
            if (format != 3) return {};
            count = n;
        } else if (id == "data" && count > 0) {
            const size_t frames = std::min<size_t>(u32(at + 4), bytes.size() - at - 8) / 4 / count;
            std::vector<float> out(frames);
            for (size_t f = 0; f < frames; ++f)
                std::memcpy(&out[f], bytes.data() + at + 8 + (f * count + channel) * 4, 4);
            if (channels) *channels = count;
            return out;
        }
    }
    return {};
}

// The example client's merge putting a call that came back after a hole between segments where
// it played: butting the segments together, or counting only gapMs, would move the restarted
// call early by the whole time the call application was gone.
TEST_F(RecordingSystemTest, ExampleClientMergesARestartedCallOntoOneTimeline) {
    auto first = std::make_unique<CallApp>(440.0);
    ASSERT_TRUE(first->waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 5).is_null());
    const auto t0 = Clock::now();
    readFor(rec, 1.5);
    ::kill(first->pid(), SIGKILL);
    first.reset();
    // Gone across the cut at 5 s: the hole lies between two call segments.
    readFor(rec, 6.0 - std::chrono::duration<double>(Clock::now() - t0).count());
    CallApp second(660.0);
    ASSERT_TRUE(second.waitFor("ready"));
    auto retap = rec.waitFor("call_tap", 10);
    ASSERT_TRUE(retap);
    ASSERT_EQ((*retap)["reason"], "holders_changed");
    readFor(rec, 1.0);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t clickAt = int64_t(now.tv_sec) * 1000000000 + now.tv_nsec + 500000000;
    second.send("click " + std::to_string(clickAt));
    ASSERT_TRUE(second.waitFor("click"));
    readFor(rec, 1.5);
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_TRUE(rec.waitFor("stopped", 20));

    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    std::vector<Json> calls;
    double zero = std::numeric_limits<double>::infinity();
    for (const auto& s : doc["segments"]) {
        zero = std::min(zero, s["deviceStartMs"].get<double>());
        if (s["stream"] == "call") calls.push_back(s);
    }
    ASSERT_GE(calls.size(), 2u) << doc.dump();
    const double firstEnd =
        calls[0]["deviceStartMs"].get<double>() + calls[0]["durationMs"].get<double>();
    EXPECT_GT(calls.back()["deviceStartMs"].get<double>() - firstEnd, 2000.0) << doc.dump();

    const fs::path wav = dir_ / "merged.wav";
    int status = -1;
    const std::string out =
        testing::shell("python3 " TERN_SOURCE_DIR "/examples/client.py --merge " + wav.string() +
                           " " + dir_.string() + " 2>&1",
                       &status);
    ASSERT_EQ(status, 0) << out;
    int channels = 0;
    const std::vector<float> call = wavChannel(wav, 0, &channels);
    EXPECT_EQ(channels, 2);
    ASSERT_FALSE(call.empty()) << out;
    const double expected = bootMsOfMonoNs(clickAt);
    const double found = findClickMs(call, zero, expected);
    std::printf("click in the merged call channel %+.1f ms from where it played\n",
                found - expected);
    EXPECT_NEAR(found, expected, 50.0);
}

// A recorder whose call stream ends for good when the audio server restarts.
TEST_F(RecordingSystemTest, BothStreamsResumeAfterTheAudioServerRestarts) {
    auto first = std::make_unique<CallApp>(440.0);
    ASSERT_TRUE(first->waitFor("ready"));
    RecorderProcess rec;
    ASSERT_FALSE(startRecording(rec, 60).is_null());
    readFor(rec, 2.0);
    first.reset();
    ASSERT_TRUE(session_->restartDaemon());
    CallApp second(660.0);
    ASSERT_TRUE(second.waitFor("ready"));
    // The tap comes back (at once, or once the new call holds the microphone).
    bool restartSaid = false;
    bool retapped = false;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!retapped && Clock::now() < deadline) {
        auto e = rec.readEvent(0.5);
        if (!e || (*e)["event"] != "call_tap") continue;
        restartSaid = restartSaid || (*e)["reason"] == "server_restarted";
        retapped = e->contains("tapped") && (*e)["tapped"][0]["pid"] == second.pid();
    }
    EXPECT_TRUE(restartSaid);
    ASSERT_TRUE(retapped);
    readFor(rec, 3.0);
    const double stopMs = bootMs();
    rec.send(Json{{"cmd", "stop"}});
    ASSERT_TRUE(rec.waitFor("stopped", 20));
    EXPECT_TRUE(mostlyTone(lastCallAudio(dir_, 2.0), 660.0));
    Json doc = Json::parse(std::ifstream(dir_ / "manifest.json"));
    for (const auto& s : doc["segments"]) {
        // Each stream reaches the stop, the time without audio filled as a gap.
        EXPECT_GE(s["deviceStartMs"].get<double>() + s["durationMs"].get<double>(), stopMs - 1000.0)
            << s.dump();
        EXPECT_GT(s["gapMs"].get<double>(), 0.0) << s.dump();
    }
}

}  // namespace
}  // namespace tern
