// The audio platform against a real private PipeWire session: the holder watch, call taps of
// holders and of everything, the microphone and its restarts.
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "base/constants.h"
#include "base/events.h"
#include "capture/audio_queries.h"
#include "capture/call_tap.h"
#include "capture/mic_capture.h"
#include "platform/clock.h"
#include "platform/pipewire/pw_audio.h"
#include "stream/stream_writer.h"
#include "tests/audio_test_util.h"
#include "tests/system/pw_session.h"
#include "watch/watcher.h"

namespace tern {
namespace {

using namespace std::chrono_literals;
using testing::CallApp;
using testing::eventually;
using testing::PipeWireSession;

constexpr double kCallFreq = 440.0;
constexpr double kOtherFreq = 1500.0;
constexpr double kMicFreq = 1000.0;  // the session's microphone tone
constexpr double kLevel = 0.25;      // sine amplitude of every tone here

class PipeWirePlatform : public ::testing::Test {
  protected:
    explicit PipeWirePlatform(int micChannels = 2) : session(micChannels) {}

    void SetUp() override {
        ASSERT_TRUE(session.ok()) << session.error();
        audio = std::make_unique<pw::PipeWireAudio>();
        platform = std::make_unique<AudioPlatform>(AudioPlatform{*audio, *audio, *audio, *audio});
        ASSERT_TRUE(audio->view().connected);
        setEventSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex);
            events.push_back(Json::parse(line));
        });
    }
    void TearDown() override { setEventSinkForTesting(nullptr); }

    std::vector<Json> eventsNamed(const std::string& name) {
        std::lock_guard lock(mutex);
        std::vector<Json> out;
        for (const auto& e : events) {
            if (e["event"] == name) out.push_back(e);
        }
        return out;
    }

    std::unique_ptr<CallApp> startApp(const std::string& appId, double freq, bool record = true,
                                      const std::string& appName = "") {
        std::vector<std::string> args = {"--app-id",           appId,     "--freq",
                                         std::to_string(freq), "--level", std::to_string(kLevel)};
        if (!record) args.push_back("--no-record");
        if (!appName.empty()) args.insert(args.end(), {"--app-name", appName});
        auto app = std::make_unique<CallApp>(args);
        EXPECT_TRUE(app->waitReady()) << appId;
        return app;
    }

    // Waits until the HAL sees `pid` recording (or, with `input` false, playing).
    bool seen(pid_t pid, bool input = true) {
        return eventually([&] {
            for (const auto& p : audioProcesses(platform->hal)) {
                if (p.pid == pid && (input ? p.input : p.output)) return true;
            }
            return false;
        });
    }

    // About `ms` of the writer's converted audio, after dropping what came before.
    static std::vector<float> listen(StreamWriter& writer, int ms) {
        writer.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return writer.take().readSamples();
    }

    // Waits until the writer receives the tone: the stream is linked and its audio flows, so a
    // measurement after this starts on steady audio. Polls short windows of what arrives.
    static bool hears(StreamWriter& writer, double freq) {
        return eventually([&] {
            const auto s = listen(writer, 100);
            return s.size() >= 1200 &&
                   testing::toneLevel(s, freq, OUT_RATE) > 0.5 * kLevel / std::sqrt(2.0);
        });
    }

    std::unique_ptr<CallTap> tap(StreamWriter* writer, const std::string& mode,
                                 const AppList& apps = std::nullopt) {
        errors.clear();
        return CallTap::create(*platform, writer, mode, apps,
                               [this](const std::string& code) { errors.push_back(code); });
    }

    PipeWireSession session;
    std::unique_ptr<pw::PipeWireAudio> audio;
    std::unique_ptr<AudioPlatform> platform;
    testing::ScratchDir dir;
    std::vector<std::string> errors;
    std::mutex mutex;
    std::vector<Json> events;
};

std::vector<int64_t> holderPids(const Json& event) {
    std::vector<int64_t> pids;
    for (const auto& h : event["holders"])
        pids.push_back(h["pid"].get<int64_t>());
    return pids;
}

// The watch reports a recording application within about a second, in ascending pid order,
// with the application's name beside its bundle, never this process although it records too,
// and reports again when one stops.
TEST_F(PipeWirePlatform, WatchReportsCallApplications) {
    auto micWriter = std::make_unique<StreamWriter>("mic", dir.path());
    auto mic = MicCapture::start(*platform, micWriter.get());
    // The capture runs, yet this process is no audio process at all: its stream is a recorder's.
    ASSERT_TRUE(eventually([&] { return micWriter->sinceLastMs(monoMs()).has_value(); }));
    for (const auto& p : audioProcesses(platform->hal)) {
        EXPECT_NE(p.pid, getpid());
    }

    Watcher watcher(platform->hal);
    watcher.set(true);
    ASSERT_TRUE(eventually([&] { return eventsNamed("mic_holders").size() == 1; }));
    EXPECT_EQ(eventsNamed("mic_holders")[0]["holders"], Json::array());

    auto first = startApp("org.tern.call", kCallFreq, true, "Tern Call");
    auto second = startApp("org.tern.other", kOtherFreq);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<int64_t> both = {first->pid(), second->pid()};
    std::sort(both.begin(), both.end());
    ASSERT_TRUE(eventually([&] {
        auto ev = eventsNamed("mic_holders");
        return holderPids(ev.back()) == both;
    }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    for (const auto& e : eventsNamed("mic_holders")) {
        for (auto pid : holderPids(e))
            EXPECT_NE(pid, getpid());
    }
    const Json last = eventsNamed("mic_holders").back()["holders"];
    for (const auto& h : last) {
        EXPECT_EQ(h["bundle"], h["pid"] == first->pid() ? "org.tern.call" : "org.tern.other");
        EXPECT_EQ(h["name"], h["pid"] == first->pid() ? "Tern Call" : "org.tern.other");
        EXPECT_TRUE(h["output"].get<bool>());
    }

    second->quit();
    ASSERT_TRUE(eventually([&] {
        return holderPids(eventsNamed("mic_holders").back()) == std::vector<int64_t>{first->pid()};
    }));
    watcher.set(false);
    mic->stop();
}

// A holder tap records the holder's tone and not a player that does not record; a global tap
// records both; neither is a fallback for the other.
TEST_F(PipeWirePlatform, HolderTapRecordsOnlyHolders) {
    auto call = startApp("org.tern.call", kCallFreq);
    auto player = startApp("org.tern.music", kOtherFreq, /*record=*/false);
    ASSERT_TRUE(seen(call->pid()));
    ASSERT_TRUE(seen(player->pid(), false));

    auto writer = std::make_unique<StreamWriter>("call", dir.path());
    auto holders = tap(writer.get(), "mic_holder");
    ASSERT_NE(holders, nullptr) << (errors.empty() ? "" : errors[0]);
    ASSERT_EQ(holders->tapped().size(), 1u);
    EXPECT_EQ(holders->tapped()[0].pid, call->pid());
    EXPECT_EQ(holders->tapped()[0].bundle, "org.tern.call");
    EXPECT_EQ(holders->clockUID(), "tern-speaker");
    const auto tapped = listen(*writer, 1500);
    holders->stop();
    ASSERT_GT(tapped.size(), 24000u);
    EXPECT_GT(testing::toneLevel(tapped, kCallFreq, OUT_RATE), 0.5 * kLevel / std::sqrt(2.0));
    EXPECT_LT(testing::toneLevel(tapped, kOtherFreq, OUT_RATE), 0.01 * kLevel);

    auto globalWriter = std::make_unique<StreamWriter>("call", dir.path());
    auto global = tap(globalWriter.get(), "all");
    ASSERT_NE(global, nullptr) << (errors.empty() ? "" : errors[0]);
    EXPECT_TRUE(global->global());
    EXPECT_EQ(global->clockUID(), "tern-speaker");
    const auto everything = listen(*globalWriter, 1500);
    global->stop();
    EXPECT_GT(testing::toneLevel(everything, kCallFreq, OUT_RATE), 0.5 * kLevel / std::sqrt(2.0));
    EXPECT_GT(testing::toneLevel(everything, kOtherFreq, OUT_RATE), 0.5 * kLevel / std::sqrt(2.0));
}

// A tap follows the whole process: a playback stream it opens after the tap is linked too.
TEST_F(PipeWirePlatform, HolderTapFollowsLaterStreams) {
    auto call = startApp("org.tern.call", kCallFreq);
    ASSERT_TRUE(seen(call->pid()));
    auto writer = std::make_unique<StreamWriter>("call", dir.path());
    auto holders = tap(writer.get(), "mic_holder");
    ASSERT_NE(holders, nullptr);
    call->send("second " + std::to_string(kOtherFreq));
    ASSERT_TRUE(call->waitLine("second").has_value());
    ASSERT_TRUE(hears(*writer, kOtherFreq)) << "the later stream was not linked";
    const auto samples = listen(*writer, 1500);
    holders->stop();
    EXPECT_GT(testing::toneLevel(samples, kOtherFreq, OUT_RATE), 0.5 * kLevel / std::sqrt(2.0));
    EXPECT_GT(testing::toneLevel(samples, kCallFreq, OUT_RATE), 0.5 * kLevel / std::sqrt(2.0));
}

TEST_F(PipeWirePlatform, HolderChoiceAndItsErrors) {
    auto noOne = tap(nullptr, "mic_holder");
    EXPECT_EQ(noOne, nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{"no_mic_holder"});

    // The system-audio request's temporary tap: global, without a writer, with nobody playing.
    auto temporary = tap(nullptr, "all");
    ASSERT_NE(temporary, nullptr) << (errors.empty() ? "" : errors[0]);
    EXPECT_TRUE(errors.empty());
    temporary->stop();

    auto helper = startApp("org.tern.call.helper", kCallFreq);
    ASSERT_TRUE(seen(helper->pid()));
    struct Case {
        std::vector<std::string> apps;
        bool tapped;
    };
    for (const auto& c : {Case{{"org.tern.call"}, true}, Case{{"org.tern.call.helper"}, true},
                          Case{{"org.tern.cal"}, false}, Case{{"org.tern.call.helper.x"}, false},
                          Case{{}, false}}) {
        auto t = tap(nullptr, "mic_holder", c.apps);
        EXPECT_EQ(t != nullptr, c.tapped) << (c.apps.empty() ? "(empty)" : c.apps[0]);
        if (!c.tapped) {
            EXPECT_EQ(errors, std::vector<std::string>{"no_mic_holder"});
        }
        if (t) t->stop();
    }
}

// targetPlaying follows pause and resume; clockDeviceUID follows a move to another sink.
TEST_F(PipeWirePlatform, PlayingStateAndClockFollowTheApplication) {
    auto call = startApp("org.tern.call", kCallFreq);
    ASSERT_TRUE(seen(call->pid()));
    auto t = tap(nullptr, "mic_holder");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(eventually([&] { return t->targetPlaying(); }));
    call->send("pause");
    EXPECT_TRUE(eventually([&] { return !t->targetPlaying(); }));
    call->send("resume");
    EXPECT_TRUE(eventually([&] { return t->targetPlaying(); }));

    EXPECT_EQ(clockDeviceUID(platform->hal, t->tapped()), "tern-speaker");
    call->send("move tern-second");
    EXPECT_TRUE(
        eventually([&] { return clockDeviceUID(platform->hal, t->tapped()) == "tern-second"; }));
    t->stop();
}

// The microphone delivers the session's tone at its level.
TEST_F(PipeWirePlatform, MicrophoneDeliversTheSourceTone) {
    auto writer = std::make_unique<StreamWriter>("mic", dir.path());
    auto mic = MicCapture::start(*platform, writer.get());
    ASSERT_TRUE(hears(*writer, kMicFreq));
    const auto samples = listen(*writer, 1500);
    mic->stop();
    ASSERT_GT(samples.size(), 24000u);
    const double expected = kLevel / std::sqrt(2.0);
    EXPECT_NEAR(testing::toneLevel(samples, kMicFreq, OUT_RATE), expected, 0.1 * expected);
    EXPECT_NEAR(testing::rms(samples), expected, 0.1 * expected);
}

// Another default source restarts the capture with that source's channel count; destroying the
// source it reads restarts it too; with no source left the restart fails as "no input device".
TEST_F(PipeWirePlatform, MicrophoneRestartsOnInputChanges) {
    auto writer = std::make_unique<StreamWriter>("mic", dir.path());
    auto mic = MicCapture::start(*platform, writer.get());

    testing::shell(
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=tern-mono "
        "media.class=Audio/Source/Virtual object.linger=true audio.position=[ MONO ] }' "
        ">/dev/null");
    testing::shell(
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=tern-three "
        "media.class=Audio/Source/Virtual object.linger=true audio.position=[ FL FR FC ] }' "
        ">/dev/null");
    ASSERT_TRUE(eventually(
        [] { return testing::shell("pw-cli ls Node").find("tern-three") != std::string::npos; }));
    testing::shell(
        R"(pw-metadata -n default 0 default.configured.audio.source '{"name":"tern-three"}' Spa:String:JSON >/dev/null)");
    ASSERT_TRUE(eventually([&] {
        auto ev = eventsNamed("mic_format_changed");
        return !ev.empty() && ev.back()["channels"] == 3;
    })) << "no restart on a new default source";

    // The source it reads goes away: the stream is moved without a new format.
    const size_t before = eventsNamed("mic_format_changed").size();
    testing::shell("pw-cli destroy tern-three >/dev/null 2>&1");
    ASSERT_TRUE(eventually([&] { return eventsNamed("mic_format_changed").size() > before; }))
        << "no restart when the source was destroyed";

    testing::shell(
        "pw-cli destroy tern-mono >/dev/null 2>&1; pw-cli destroy tern-mic >/dev/null 2>&1");
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : eventsNamed("error")) {
            if (e["code"] == "mic_restart_failed" && e["message"] == "no input device") return true;
        }
        return false;
    }));
    mic->stop();

    try {
        MicCapture::start(*platform, writer.get());
        ADD_FAILURE() << "started without an input";
    } catch (const MicError& e) {
        EXPECT_STREQ(e.what(), "no input device");
    }
}

// A chosen source read through the default's stream (no target), a chosen source that goes
// leaving the capture without a microphone, or one that comes back and is not read again.
TEST_F(PipeWirePlatform, MicrophoneReadsTheChosenSourceWhileItExists) {
    const std::string create =
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=tern-chosen "
        "node.description=\"Chosen mic\" media.class=Audio/Source/Virtual object.linger=true "
        "audio.position=[ MONO ] }' >/dev/null";
    testing::shell(create);
    ASSERT_TRUE(eventually([&] {
        const pw::HalView v = audio->view();
        return std::any_of(v.deviceUIDs.begin(), v.deviceUIDs.end(),
                           [](const auto& d) { return d.second == "tern-chosen"; });
    }));
    auto writer = std::make_unique<StreamWriter>("mic", dir.path());
    auto mic = MicCapture::start(*platform, writer.get(), "tern-chosen");
    EXPECT_EQ(mic->source(), (MicSource{"tern-chosen", "Chosen mic", "call_app"}));
    EXPECT_EQ(platform->input.inputFormat().channels, 1u);
    const auto linked = [](const std::string& source) {
        return testing::shell("pw-link -l")
                   .find(source + ":capture_MONO\n  |-> tern-recorder-mic") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return linked("tern-chosen"); })) << testing::shell("pw-link -l");

    testing::shell("pw-cli destroy tern-chosen >/dev/null 2>&1");
    ASSERT_TRUE(eventually([&] {
        auto ev = eventsNamed("mic_source");
        return !ev.empty() && ev.back()["source"] == "tern-mic";
    })) << "the capture did not fall back to the default source";
    EXPECT_EQ(eventsNamed("mic_source").back()["reason"], "default");
    EXPECT_TRUE(eventsNamed("error").empty());

    testing::shell(create);
    ASSERT_TRUE(eventually([&] {
        auto ev = eventsNamed("mic_source");
        return ev.back()["source"] == "tern-chosen" && ev.back()["reason"] == "call_app";
    })) << "the chosen source was not read again";
    EXPECT_TRUE(eventually([&] { return linked("tern-chosen"); }));
    mic->stop();
}

// The keys of one stream cleared as a whole (the session manager does so after a move) wiping
// the defaults from the mirror: no default source, so no microphone, until the next restart.
TEST_F(PipeWirePlatform, AStreamsMetadataClearedKeepsTheDefaults) {
    // The subject must be an object that exists: a node's id.
    testing::shell(
        "id=$(pw-cli ls Node | awk '/^\tid /{id=$2} /node.name = \"tern-second\"/{print id}' | "
        "tr -d ,); pw-metadata -n default $id target.object tern-speaker >/dev/null; "
        "pw-metadata -n default -d $id >/dev/null");
    // Events arrive in order: once a node made afterwards is seen, the clear has been seen too.
    testing::shell(
        "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
        "node.name=tern-barrier media.class=Audio/Sink object.linger=true }' >/dev/null");
    ASSERT_TRUE(eventually([&] {
        const pw::HalView v = audio->view();
        return std::any_of(v.deviceUIDs.begin(), v.deviceUIDs.end(),
                           [](const auto& d) { return d.second == "tern-barrier"; });
    }));
    const pw::HalView v = audio->view();
    EXPECT_EQ(v.defaultSource.name, "tern-mic");
    EXPECT_EQ(v.defaultSinkName, "tern-speaker");
}

// The daemon going away and coming back is a configuration change: the capture comes back.
TEST_F(PipeWirePlatform, MicrophoneComesBackWithTheDaemon) {
    auto writer = std::make_unique<StreamWriter>("mic", dir.path());
    auto mic = MicCapture::start(*platform, writer.get());
    ASSERT_TRUE(session.restartDaemon());
    ASSERT_TRUE(eventually([&] { return !eventsNamed("mic_format_changed").empty(); }, 10s));
    ASSERT_TRUE(eventually([&] { return audio->view().connected; }));
    ASSERT_TRUE(hears(*writer, kMicFreq)) << "the capture did not come back";
    const auto samples = listen(*writer, 1000);
    mic->stop();
    EXPECT_GT(testing::toneLevel(samples, kMicFreq, OUT_RATE), 0.5 * kLevel / std::sqrt(2.0));
}

class PipeWireMono : public PipeWirePlatform {
  protected:
    PipeWireMono() : PipeWirePlatform(1) {}
};

// A one-channel microphone is tapped in one channel.
TEST_F(PipeWireMono, MonoMicrophone) {
    EXPECT_EQ(platform->input.inputFormat().channels, 1u);
    auto writer = std::make_unique<StreamWriter>("mic", dir.path());
    auto mic = MicCapture::start(*platform, writer.get());
    ASSERT_TRUE(hears(*writer, kMicFreq));
    const auto samples = listen(*writer, 1000);
    mic->stop();
    EXPECT_GT(testing::toneLevel(samples, kMicFreq, OUT_RATE), 0.5 * kLevel / std::sqrt(2.0));
}

}  // namespace
}  // namespace tern
