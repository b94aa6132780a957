// Microphone capture against the scripted input: start errors, the restart on configuration
// changes with its events, stop racing a restart, the choice of the call application's source
// and the capture following it.
#include "capture/mic_capture.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/events.h"
#include "capture/mic_source.h"
#include "stream/stream_writer.h"
#include "tests/audio_test_util.h"
#include "tests/fakes/fake_audio_platform.h"

namespace tern {
namespace {

using testing::FakeAudioHal;
using testing::FakeAudioPlatform;
using testing::FakeProcess;

PcmFormat inputOf(uint32_t channels, double rate = 48000.0) {
    PcmFormat f;
    f.sampleRate = rate;
    f.channels = channels;
    f.interleaved = false;
    f.sampleType = SampleType::Float32;
    return f;
}

class MicCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setEventSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(Json::parse(line));
        });
    }
    void TearDown() override { setEventSinkForTesting(nullptr); }

    std::vector<Json> events() {
        std::lock_guard lock(mutex);
        return lines;
    }

    FakeAudioPlatform f;
    testing::ScratchDir dir;
    std::unique_ptr<StreamWriter> writer = std::make_unique<StreamWriter>("mic", dir.path());
    std::mutex mutex;
    std::vector<Json> lines;
};

// No usable input format is "no input device", and a failed start leaves no tap or observer.
TEST_F(MicCaptureTest, StartFailures) {
    struct Case {
        const char* name;
        PcmFormat format;
        std::string startError;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no channels", inputOf(0), "", "no input device"},
        {"zero rate", inputOf(2, 0.0), "", "no input device"},
        {"NaN rate", inputOf(2, std::nan("")), "", "no input device"},
        {"engine refuses", inputOf(2), "the input is busy", "the input is busy"},
    };
    for (const auto& c : cases) {
        FakeAudioPlatform g;
        g.input.setFormat(c.format);
        g.input.failStart(c.startError);
        try {
            MicCapture::start(g.platform, writer.get());
            ADD_FAILURE() << c.name << ": started";
        } catch (const MicError& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.name;
        }
        EXPECT_EQ(g.input.observerCount(), 0u) << c.name;
        EXPECT_FALSE(g.input.tapInstalled()) << c.name;
        EXPECT_FALSE(g.input.running()) << c.name;
    }
    EXPECT_TRUE(events().empty());
}

// The tap asks for 4096-frame buffers in the input's own format and feeds the writer.
TEST_F(MicCaptureTest, TapsTheInputInItsFormat) {
    f.input.setFormat(inputOf(3));
    auto mic = MicCapture::start(f.platform, writer.get());
    EXPECT_TRUE(f.input.running());
    EXPECT_EQ(f.input.tapBufferFrames(), 4096u);
    EXPECT_EQ(f.input.tapFormat().channels, 3u);
    PcmBuffer buffer(inputOf(3), 4096);
    buffer.setFrameLength(4096);
    EXPECT_TRUE(f.input.deliver(buffer));
    EXPECT_TRUE(writer->sinceLastMs(0.0).has_value());
    mic->stop();
}

// Every change restarts and reports the channel count, also when it did not change; a change
// that leaves no input for less than the grace time is no error: the next change recovers.
TEST_F(MicCaptureTest, ConfigurationChangesRestart) {
    f.input.setFormat(inputOf(2));
    auto mic = MicCapture::start(f.platform, writer.get());

    f.input.fireConfigurationChange();
    f.input.setFormat(inputOf(1));
    f.input.fireConfigurationChange();
    f.input.setFormat(inputOf(0));
    f.input.fireConfigurationChange();
    EXPECT_FALSE(f.input.running());
    f.input.setFormat(inputOf(3));
    f.input.fireConfigurationChange();
    EXPECT_TRUE(f.input.running());

    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], (Json{{"event", "mic_format_changed"}, {"channels", 2}}));
    EXPECT_EQ(ev[1], (Json{{"event", "mic_format_changed"}, {"channels", 1}}));
    EXPECT_EQ(ev[2], (Json{{"event", "mic_format_changed"}, {"channels", 3}}));
    mic->stop();
}

// A restart that keeps failing is reported once, after the grace time, and is tried again on
// its own: the input that comes back is read without another change notice.
TEST_F(MicCaptureTest, LastingFailureIsReportedOnceAndRetried) {
    f.input.setFormat(inputOf(2));
    auto mic = MicCapture::start(f.platform, writer.get());
    f.input.setFormat(inputOf(0));
    f.input.fireConfigurationChange();
    const Json failure{
        {"event", "error"}, {"code", "mic_restart_failed"}, {"message", "no input device"}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(events(), (std::vector<Json>{failure}));
    f.input.setFormat(inputOf(1));
    while (!f.input.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(f.input.running());
    mic->stop();
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], (Json{{"event", "mic_format_changed"}, {"channels", 1}}));
}

// A change that arrives while or after stop runs must never bring the capture back.
TEST_F(MicCaptureTest, StoppedCaptureNeverRestarts) {
    for (int i = 0; i < 200; ++i) {
        FakeAudioPlatform g;
        auto mic = MicCapture::start(g.platform, writer.get());
        std::thread changes([&] {
            for (int k = 0; k < 3; ++k)
                g.input.fireConfigurationChange();
        });
        mic->stop();
        changes.join();
        g.input.fireConfigurationChange();
        mic->follow("elsewhere");
        ASSERT_FALSE(g.input.running()) << "iteration " << i;
        ASSERT_FALSE(g.input.tapInstalled()) << "iteration " << i;
        ASSERT_EQ(g.input.observerCount(), 0u);
    }
}

Json sourceEvent(const std::string& source, const std::string& description,
                 const std::string& reason) {
    return Json{{"event", "mic_source"},
                {"source", source},
                {"description", description},
                {"reason", reason}};
}

std::vector<Json> named(const std::vector<Json>& events, const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : events) {
        if (e["event"] == name) out.push_back(e);
    }
    return out;
}

// A source change that does not restart the capture, one that restarts it without saying so, a
// reason that does not follow what is read, a name that voids the event (not UTF-8), or a wanted
// source that is dropped for good once it has gone.
TEST_F(MicCaptureTest, FollowsTheWantedSourceAndSaysWhichItReads) {
    f.input.setInputs({{"mic", "Microphone"}, {"headset", "Head\xffset"}}, "mic");
    auto mic = MicCapture::start(f.platform, writer.get());
    EXPECT_EQ(mic->source(), (MicSource{"mic", "Microphone", "default"}));
    EXPECT_TRUE(events().empty());

    mic->follow("headset");
    EXPECT_EQ(f.input.selected(), "headset");
    EXPECT_EQ(f.input.startCount(), 2);
    mic->follow("headset");  // unchanged: nothing happens
    // The call application moves to the default microphone: another source, a restart.
    mic->follow("mic");
    EXPECT_EQ(f.input.startCount(), 3);
    // It leaves the choice to the default, which is the source read: no restart.
    mic->follow("");
    EXPECT_EQ(f.input.startCount(), 3);
    EXPECT_TRUE(f.input.running());

    auto ev = events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0]["event"], "mic_format_changed");
    EXPECT_EQ(ev[1], sourceEvent("headset", "Head\uFFFDset", "call_app"));
    EXPECT_EQ(ev[2]["event"], "mic_format_changed");
    EXPECT_EQ(ev[3], sourceEvent("mic", "Microphone", "call_app"));
    EXPECT_EQ(ev[4], sourceEvent("mic", "Microphone", "default"));
    mic->stop();

    // Wanted but gone: the default, until the source comes back.
    FakeAudioPlatform g;
    g.input.setInputs({{"mic", "Microphone"}}, "mic");
    {
        std::lock_guard lock(mutex);
        lines.clear();
    }
    auto later = MicCapture::start(g.platform, writer.get(), "headset");
    EXPECT_EQ(later->source(), (MicSource{"mic", "Microphone", "default"}));
    g.input.setInputs({{"mic", "Microphone"}, {"headset", "Headset"}}, "mic");
    g.input.fireConfigurationChange();
    g.input.fireConfigurationChange();  // the same source again: no second "mic_source"
    g.input.setInputs({{"mic", "Microphone"}}, "mic");
    g.input.fireConfigurationChange();
    ev = named(events(), "mic_source");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], sourceEvent("headset", "Headset", "call_app"));
    EXPECT_EQ(ev[1], sourceEvent("mic", "Microphone", "default"));
    EXPECT_EQ(named(events(), "mic_format_changed").size(), 3u);
    later->stop();
}

// The microphone of a call: the one source its processes capture from, in mode "mic_holder"
// alone; the default whenever that is not one source; never decided by a process outside the
// tap, and above all never by this recorder's own capture streams.
TEST(CallMicSource, OneSourceAmongTheTappedProcesses) {
    constexpr AudioObjectID kHeadset = 30;
    constexpr AudioObjectID kLaptop = 31;
    constexpr AudioObjectID kNameless = 32;
    constexpr int32_t kSelf = 999;
    struct Case {
        const char* name;
        std::string mode;
        std::map<int32_t, std::vector<AudioObjectID>> reads;  // by pid: the sources it captures
        std::vector<int32_t> tapped;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"one source", "mic_holder", {{100, {kHeadset}}}, {100}, "headset"},
        {"mode all", "all", {{100, {kHeadset}}}, {100}, ""},
        {"mode none", "none", {{100, {kHeadset}}}, {100}, ""},
        {"nothing tapped", "mic_holder", {{100, {kHeadset}}}, {}, ""},
        {"zero sources", "mic_holder", {{100, {}}}, {100}, ""},
        {"two processes, one source",
         "mic_holder",
         {{100, {kHeadset}}, {101, {kHeadset}}},
         {100, 101},
         "headset"},
        {"one process, two sources", "mic_holder", {{100, {kHeadset, kLaptop}}}, {100}, ""},
        {"two processes, two sources",
         "mic_holder",
         {{100, {kHeadset}}, {101, {kLaptop}}},
         {100, 101},
         ""},
        {"untapped process elsewhere",
         "mic_holder",
         {{100, {kHeadset}}, {200, {kLaptop}}},
         {100},
         "headset"},
        {"own capture streams",
         "mic_holder",
         {{100, {kHeadset}}, {kSelf, {kLaptop}}},
         {100, kSelf},
         "headset"},
        {"own capture streams alone", "mic_holder", {{kSelf, {kLaptop}}}, {kSelf}, ""},
        {"a source without a name", "mic_holder", {{100, {kNameless}}}, {100}, ""},
        {"a named and a nameless source",
         "mic_holder",
         {{100, {kHeadset}}, {101, {kNameless}}},
         {100, 101},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioHal hal;
        hal.setDevices({{kHeadset, "headset"}, {kLaptop, "laptop"}, {kNameless, std::nullopt}});
        std::vector<FakeProcess> procs;
        std::vector<AudioProc> tapped;
        AudioObjectID id = 10;
        for (const auto& [pid, sources] : c.reads) {
            FakeProcess p = FakeAudioHal::process(id++, pid, "org.example.call", true);
            p.inputDevices = sources;
            procs.push_back(p);
        }
        hal.setProcesses(procs);
        // The tap's process objects are long gone: the pid is what identifies a process.
        for (int32_t pid : c.tapped)
            tapped.push_back(AudioProc{uint32_t(500 + pid), pid, "org.example.call", true, false});
        EXPECT_EQ(callMicSource(hal, c.mode, tapped, kSelf), c.expected);
    }

    // A process without a pid is known by its process object alone.
    FakeAudioHal hal;
    hal.setDevices({{kHeadset, "headset"}});
    FakeProcess nameless = FakeAudioHal::process(10, 0, "", true);
    nameless.pid.reset();
    nameless.inputDevices = {kHeadset};
    hal.setProcesses({nameless});
    EXPECT_EQ(callMicSource(hal, "mic_holder", {AudioProc{10, -1, "", true, false}}, kSelf),
              "headset");
    EXPECT_EQ(callMicSource(hal, "mic_holder", {AudioProc{11, -1, "", true, false}}, kSelf), "");
}

}  // namespace
}  // namespace tern
