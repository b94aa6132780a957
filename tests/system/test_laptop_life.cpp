// A laptop's real life on a private PipeWire session with pipewire-pulse: a microphone source
// suspended and resumed under the recording, a call application that plays exact zeros or that
// the mixer mutes, a microphone that hears nothing at all, a call that starts or restarts under
// the recording, and a headset's profile switch. Each is told to the parent, and sound is kept.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/clock.h"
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

// The pulse index of the first sink input (playback stream) of application `appId`; empty when
// none.
std::string sinkInputOf(const std::string& appId) {
    const std::string command = "pactl list sink-inputs | awk -v app='\"" + appId +
                                "\"' '/^Sink Input #/ { idx = substr($3, 2) } "
                                "$1 == \"application.id\" && $3 == app { print idx; exit }'";
    std::string out;
    if (FILE* f = popen(command.c_str(), "r")) {
        char buf[64];
        while (fgets(buf, sizeof(buf), f) != nullptr)
            out += buf;
        pclose(f);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// A call application whose stream the mixer mutes made again as if the tap fed nothing, and then
// reported "silent" 15 s in (or not at all): it is "muted" after 10 s, with no re-tap.
TEST_F(LaptopLifeSystemTest, ACallMutedInTheMixerIsReportedMuted) {
    for (const char* how : {"mute", "volume 0"}) {
        SCOPED_TRACE(how);
        testing::CallApp app({"--app-id", kCallBundle, "--freq", "440", "--level", "0.25"});
        ASSERT_TRUE(app.waitReady());
        std::string input;
        ASSERT_TRUE(
            testing::eventually([&] { return !(input = sinkInputOf(kCallBundle)).empty(); }));
        testing::ScratchDir scratch;
        RecorderProcess rec;
        ASSERT_FALSE(
            startRecording(rec, 60, {{"dir", (scratch.path() / "rec").string()}}).is_null());
        until(rec, 2.0);
        const std::string set = std::string(how) == "mute"
                                    ? "pactl set-sink-input-mute " + input + " 1"
                                    : "pactl set-sink-input-volume " + input + " 0";
        // The session manager keeps a stream's volume for the next stream of its role: the
        // call goes back to full volume before it ends, so no later call starts muted.
        struct Unmute {
            std::string input;
            ~Unmute() {
                (void)std::system(("pactl set-sink-input-mute " + input + " 0").c_str());
                (void)std::system(("pactl set-sink-input-volume " + input + " 100%").c_str());
            }
        } unmute{input};
        ASSERT_EQ(std::system(set.c_str()), 0);
        const auto t0 = Clock::now();
        std::vector<Json> events;
        double blockedAfter = -1.0;
        while (std::chrono::duration<double>(Clock::now() - t0).count() < 13.0) {
            auto e = rec.readEvent(0.1);
            if (!e) continue;
            events.push_back(*e);
            if ((*e)["event"] == "call_audio_blocked" && blockedAfter < 0.0) {
                blockedAfter = std::chrono::duration<double>(Clock::now() - t0).count();
            }
        }
        rec.send(Json{{"cmd", "stop"}});
        ASSERT_FALSE(rec.untilStopped().empty());
        std::printf("call %s in the mixer: blocked after %.1f s\n", how, blockedAfter);
        EXPECT_TRUE(named(events, "call_tap").empty());
        const auto blocked = named(events, "call_audio_blocked");
        ASSERT_EQ(blocked.size(), 1u);
        EXPECT_EQ(blocked[0]["reason"], "muted");
        EXPECT_GE(blockedAfter, 9.5);
    }
}

// Seconds of `x` (24 kHz) in 50 ms windows that hold the tone `hz` at `level` RMS or more.
double secondsOfTone(const std::vector<float>& x, double hz, double level) {
    const size_t window = 1200;
    double seconds = 0.0;
    for (size_t at = 0; at + window <= x.size(); at += window) {
        const std::span<const float> w(x.data() + at, window);
        if (testing::toneLevel(w, hz, 24000.0) >= level) seconds += 0.05;
    }
    return seconds;
}

// A call application that restarts (a tab reloaded, a softphone restarted) losing its new
// instance's first second on the default output, and several on another: the new process of the
// tapped application is linked as it appears.
TEST_F(LaptopLifeSystemTest, ARestartedCallApplicationKeepsItsFirstWords) {
    for (const char* target : {"", "tern-second"}) {
        SCOPED_TRACE(std::string("restarted on ") + (*target ? target : "the default output"));
        auto first = std::make_unique<testing::CallApp>(
            std::vector<std::string>{"--app-id", kCallBundle, "--freq", "440", "--level", "0.25"});
        ASSERT_TRUE(first->waitReady());
        testing::ScratchDir scratch;
        RecorderProcess rec;
        ASSERT_FALSE(
            startRecording(rec, 60, {{"dir", (scratch.path() / "rec").string()}}).is_null());
        until(rec, 1.5);
        first.reset();
        std::vector<std::string> args{"--app-id", kCallBundle, "--freq", "660", "--level", "0.25"};
        if (*target) {
            args.push_back("--target");
            args.push_back(target);
        }
        testing::CallApp second(args);
        ASSERT_TRUE(second.waitReady());
        const auto t0 = Clock::now();
        until(rec, 3.0);
        const double played = std::chrono::duration<double>(Clock::now() - t0).count();
        rec.send(Json{{"cmd", "stop"}});
        std::vector<float> call;
        for (const auto& e : rec.untilStopped()) {
            if (e["event"] != "segment" || e["stream"] != "call") continue;
            const auto part = readAudioFile(e["file"].get<std::string>()).channel0;
            call.insert(call.end(), part.begin(), part.end());
        }
        // The new instance's tone from its first buffers: at most a few hundred ms lost in all
        // (its start, the tap made again once it holds the microphone).
        const double lost = played - secondsOfTone(call, 660.0, 0.1);
        std::printf("restarted call application: %.2f s of %.2f s lost\n", lost, played);
        EXPECT_LE(lost, 0.25);
    }
}

// A call application that starts after the recording losing its first second: the start finds
// no microphone holder, and the tap was made only at the next round of the supervision.
TEST_F(LaptopLifeSystemTest, ACallThatStartsAfterTheRecordingKeepsItsFirstWords) {
    testing::ScratchDir scratch;
    RecorderProcess rec;
    ASSERT_TRUE(rec.waitFor("ready"));
    rec.send(Json{{"cmd", "start"},
                  {"dir", (scratch.path() / "rec").string()},
                  {"segmentSeconds", 60},
                  {"apps", Json::array({kCallBundle})}});
    auto started = rec.waitFor("started", 10);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["tap"]["problem"], "no_mic_holder");
    until(rec, 1.3);
    // Counted from the application's spawn: its own start (connecting, its first buffers) is in
    // the figure too.
    const double spawnMs = monoMs();
    testing::CallApp app({"--app-id", kCallBundle, "--freq", "660", "--level", "0.25"});
    ASSERT_TRUE(app.waitReady());
    const auto events = until(rec, 3.0);
    rec.send(Json{{"cmd", "stop"}});
    std::vector<float> call;
    double callStartMs = 0.0;
    for (const auto& e : rec.untilStopped()) {
        if (e["event"] != "segment" || e["stream"] != "call") continue;
        if (call.empty()) callStartMs = e["deviceStartMs"].get<double>();
        const auto part = readAudioFile(e["file"].get<std::string>()).channel0;
        call.insert(call.end(), part.begin(), part.end());
    }
    const auto taps = named(events, "call_tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0]["reason"], "holder_appeared");
    // The tone's first 50 ms window on the time line, against the spawn; then the tone without a
    // gap from there.
    const size_t window = 1200;
    size_t onset = 0;
    while (onset + window <= call.size() &&
           testing::toneLevel(std::span<const float>(call.data() + onset, window), 660.0, 24000.0) <
               0.1) {
        onset += window;
    }
    ASSERT_LT(onset + window, call.size());
    const double lostS = (callStartMs + double(onset) / 24.0 - spawnMs) / 1000.0;
    const std::vector<float> rest(call.begin() + long(onset), call.end());
    std::printf("call started after the recording: its first %.2f s lost\n", lostS);
    EXPECT_LE(lostS, 0.15);
    EXPECT_GE(secondsOfTone(rest, 660.0, 0.1), double(rest.size()) / 24000.0 - 0.1);
}

// A mono device of the session at `rate`: "Audio/Sink" or "Audio/Source".
void makeMonoDevice(const std::string& name, const std::string& mediaClass, int rate) {
    const std::string command =
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + name +
        " media.class=" + mediaClass +
        " object.linger=true audio.position=[ MONO ] audio.rate=" + std::to_string(rate) +
        " }' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(testing::eventually(
        [&] { return std::system(("pw-cli ls Node | grep -q '\"" + name + "\"'").c_str()) == 0; }));
}

void setDefaultSink(const std::string& name) {
    const std::string command =
        "pw-metadata -n default 0 default.configured.audio.sink '{ "
        "\"name\": \"" +
        name + "\" }' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Whether something plays into `sink` (a link into one of its playback ports).
bool somethingPlaysInto(const std::string& sink) {
    const std::string command = "pw-link -l | awk '/^[^ ]/ { node = $0 } /\\|<-/ && node ~ /^" +
                                sink + ":playback/ { found = 1 } END { exit !found }'";
    return std::system(command.c_str()) == 0;
}

// A Bluetooth-like profile switch: the headset's mono 16 kHz sink and source are destroyed and
// made again at 8 kHz under new names while the call plays, in either order, with a native and
// a pulse call application. The call track kept silence after the re-tap, or the application
// was left linked only to the tap (the user no longer hearing the call).
// An application linked only to the tap afterwards is the session manager gone: it is checked
// for, as then nobody links the call to its sink.
TEST_F(LaptopLifeSystemTest, AHeadsetProfileSwitchKeepsTheCallAndItsSink) {
    struct Case {
        const char* name;
        bool pulse;
        bool sinkFirst;
    };
    for (const Case c :
         {Case{"native, source first", false, false}, Case{"native, sink first", false, true},
          Case{"pulse, sink first", true, true}, Case{"pulse, source first", true, false}}) {
        SCOPED_TRACE(c.name);
        // A session of its own for each switch: the session manager of the suite's session
        // crashes on a second switch, with or without a recorder, and then links nothing.
        testing::PipeWireSession own(2, false, true);
        ASSERT_TRUE(own.ok()) << own.error();
        struct BackToTheSuite {
            ~BackToTheSuite() { session_->enter(); }
        } back;
        makeMonoDevice("tern-bt-sink16", "Audio/Sink", 16000);
        makeMonoDevice("tern-bt-source16", "Audio/Source/Virtual", 16000);
        setDefaultSink("tern-bt-sink16");
        std::unique_ptr<testing::CallApp> player;
        std::unique_ptr<testing::CallApp> capture;
        if (c.pulse) {
            player = std::make_unique<testing::CallApp>(
                std::vector<std::string>{"-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=48000", "-af",
                                         "volume=0.7", "-f", "pulse", "call"},
                "/usr/bin/ffmpeg");
            capture = std::make_unique<testing::CallApp>(
                std::vector<std::string>{"-loglevel", "error", "-f", "pulse", "-i",
                                         "tern-bt-source16", "-f", "null", "-"},
                "/usr/bin/ffmpeg");
        } else {
            player = std::make_unique<testing::CallApp>(std::vector<std::string>{
                "--app-id", kCallBundle, "--freq", "440", "--level", "0.25"});
            ASSERT_TRUE(player->waitReady());
        }
        ASSERT_TRUE(testing::eventually([] { return somethingPlaysInto("tern-bt-sink16"); }));
        testing::ScratchDir scratch;
        RecorderProcess rec;
        const Json started = startRecording(rec, 60, {{"dir", (scratch.path() / "rec").string()}});
        ASSERT_FALSE(started.is_null());
        ASSERT_FALSE(started["tap"]["tapped"].empty()) << started.dump();
        until(rec, 1.5);
        const char* first = c.sinkFirst ? "tern-bt-sink16" : "tern-bt-source16";
        const char* second = c.sinkFirst ? "tern-bt-source16" : "tern-bt-sink16";
        (void)std::system((std::string("pw-cli destroy ") + first + " >/dev/null").c_str());
        until(rec, 0.1);
        (void)std::system((std::string("pw-cli destroy ") + second + " >/dev/null").c_str());
        makeMonoDevice("tern-bt-sink8", "Audio/Sink", 8000);
        makeMonoDevice("tern-bt-source8", "Audio/Source/Virtual", 8000);
        setDefaultSink("tern-bt-sink8");
        const auto events = until(rec, 4.0);
        const bool heard = somethingPlaysInto("tern-bt-sink8");
        // The session manager links the call to its sink: when it is gone nobody does.
        std::ifstream managerPid(own.dir() + "/pids/wireplumber");
        pid_t manager = 0;
        managerPid >> manager;
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(manager) + "/stat"), stat);
        const auto state = stat.find(") ");
        ASSERT_TRUE(state != std::string::npos && stat[state + 2] != 'Z')
            << "the session manager died: "
            << std::string(std::istreambuf_iterator<char>(
                               std::ifstream(own.dir() + "/log/wireplumber.log").rdbuf()),
                           {});
        rec.send(Json{{"cmd", "stop"}});
        std::vector<float> call;
        for (const auto& e : rec.untilStopped()) {
            if (e["event"] != "segment" || e["stream"] != "call") continue;
            const auto part = readAudioFile(e["file"].get<std::string>()).channel0;
            call.insert(call.end(), part.begin(), part.end());
        }
        player.reset();
        capture.reset();
        (void)std::system(
            "pw-metadata -n default 0 default.configured.audio.sink "
            "'{ \"name\": \"tern-speaker\" }' >/dev/null; "
            "pw-cli destroy tern-bt-sink8 >/dev/null 2>&1; "
            "pw-cli destroy tern-bt-source8 >/dev/null 2>&1");
        for (const auto& e : named(events, "call_tap")) {
            std::printf("%s: call_tap %s\n", c.name, e.dump().c_str());
        }
        EXPECT_TRUE(heard) << "the call application no longer plays into its new sink";
        // The last 2.5 s hold the call.
        ASSERT_GT(call.size(), size_t(3 * 24000));
        const std::vector<float> tail(call.end() - 60000, call.end());
        const double tone = secondsOfTone(tail, 440.0, 0.05);
        std::printf("%s: %.2f s of the last 2.50 s hold the call\n", c.name, tone);
        EXPECT_GE(tone, 2.3);
    }
}

// A recorder whose client the audio server labels a sandbox's (PipeWire's access module finds a
// /.flatpak-info in its root) answering "denied" and flagging every call segment blocked while
// the tap works with the rights the sandbox has. Its root is an overlay of the host's with that
// file, in a mount namespace of its own.
TEST_F(LaptopLifeSystemTest, ASandboxThatCanTapIsGrantedAndRecordsTheCall) {
    if (geteuid() != 0) GTEST_SKIP() << "an overlay root in a mount namespace needs root";
    testing::ScratchDir scratch;
    const fs::path t = scratch.path();
    const fs::path script = t / "sandbox.sh";
    {
        std::ofstream out(script);
        out << "set -e\n"
            << "mkdir -p " << t << "/up " << t << "/work " << t << "/root\n"
            << "mount -t overlay overlay -o lowerdir=/,upperdir=" << t << "/up,workdir=" << t
            << "/work " << t << "/root\n"
            << "touch " << t << "/root/.flatpak-info\n"
            << "for m in proc dev sys tmp; do mount --rbind /$m " << t << "/root/$m; done\n"
            << "exec chroot " << t << "/root " << TERN_RECORDER_BIN << "\n";
    }
    testing::ToneCall app;
    ASSERT_TRUE(app.waitReady());
    RecorderProcess rec(RecorderProcess::Wrapped{{"unshare", "-m", "sh", script.string()}});
    auto ready = rec.waitFor("ready", 10);
    if (!ready) GTEST_SKIP() << "no overlay root here (unshare, overlayfs or chroot refused)";
    const std::string clients = testing::shell("pw-cli ls Client 2>/dev/null");
    if (clients.find("\"flatpak\"") == std::string::npos) {
        GTEST_SKIP() << "the audio server does not label sandboxed clients here";
    }
    EXPECT_EQ((*ready)["systemAudio"], "granted");
    rec.send(Json{{"cmd", "start"}, {"dir", (t / "rec").string()}, {"segmentSeconds", 60}});
    auto started = rec.waitFor("started", 10);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["tap"]["permission"], "granted");
    ASSERT_EQ((*started)["tap"]["tapped"].size(), 1u) << started->dump();
    const auto events = until(rec, 3.0);
    EXPECT_TRUE(named(events, "call_audio_blocked").empty());
    rec.send(Json{{"cmd", "stop"}});
    bool heard = false;
    for (const auto& e : rec.untilStopped()) {
        if (e["event"] != "segment" || e["stream"] != "call") continue;
        EXPECT_EQ(e["callAudioBlocked"], false);
        const auto call = readAudioFile(e["file"].get<std::string>()).channel0;
        heard = testing::toneLevel(call, 440.0, 24000.0) > 0.05;
    }
    EXPECT_TRUE(heard) << "the sandboxed tap recorded no call";
}

}  // namespace
}  // namespace tern
