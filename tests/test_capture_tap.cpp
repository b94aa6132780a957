// Call tap construction against the scripted platform: process choice, descriptions, the
// failure of each step in order with nothing left behind, stop, targetPlaying, the IO block.
#include "capture/call_tap.h"

#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "stream/stream_writer.h"
#include "tests/audio_test_util.h"
#include "tests/fakes/fake_audio_platform.h"

namespace tern {
namespace {

using testing::FakeAudioHal;
using testing::FakeAudioPlatform;
using testing::FakeProcess;
using testing::TapStep;

// Each test starts from five processes and two output devices in the fakes and builds its taps
// through make. It then checks what the tap reports, what the fake platform recorded, or which
// error codes came back. Tests change the process list after construction too, since targetPlaying
// and targetMuted follow the current list.
class CallTapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Arguments are object id, pid, bundle, microphone use and playback. This holder plays to
        // device 21 while the default is 20, so a wrong choice of clock shows up as the wrong
        // name.
        FakeProcess call = FakeAudioHal::process(10, 500, "com.call", true, true);
        call.devices = {21};
        FakeProcess helper = FakeAudioHal::process(11, 501, "com.call.helper", true, false);
        // Starts with "com.call" but has no dot after it, so a plain prefix match would add pid
        // 502 to the case that expects 500 and 501.
        FakeProcess lookalike = FakeAudioHal::process(12, 502, "com.caller", true, false);
        // Holds the microphone under the real pid of the test, so only the rule that leaves out
        // our own process keeps it from the expected lists.
        FakeProcess self = FakeAudioHal::process(13, int32_t(getpid()), "self", true, true);
        FakeProcess music = FakeAudioHal::process(14, 600, "music", false, true);
        f.hal.setProcesses({call, helper, lookalike, self, music});
        f.hal.setDevices({{20, "speaker"}, {21, "headset"}});
        f.hal.setDefaultOutputDevice(20);
    }

    std::unique_ptr<CallTap> make(const std::string& mode, const AppList& apps = std::nullopt,
                                  StreamWriter* writer = nullptr) {
        errors.clear();
        return CallTap::create(f.platform, writer, mode, apps,
                               [this](const std::string& code) { errors.push_back(code); });
    }

    void expectNothingLeft() {
        EXPECT_EQ(f.taps.liveTaps(), 0u);
        EXPECT_EQ(f.taps.liveAggregates(), 0u);
        EXPECT_EQ(f.taps.liveProcs(), 0u);
    }

    FakeAudioPlatform f;
    std::vector<std::string> errors;
};

std::vector<int32_t> pidsOf(const std::vector<AudioProc>& procs) {
    std::vector<int32_t> pids;
    for (const auto& p : procs)
        pids.push_back(p.pid);
    return pids;
}

// "apps" keeps a holder whose bundle is an app or the app plus "." and more, nothing else.
TEST_F(CallTapTest, ChoosesHoldersNarrowedByApps) {
    struct Case {
        const char* name;
        AppList apps;
        std::vector<int32_t> pids;
        const char* clock = "";
    };
    // Only the call itself plays to a device; its helper is clocked by the default one.
    const std::vector<Case> cases = {
        {"no apps: every holder but us", std::nullopt, {500, 501, 502}, "headset"},
        {"app and its sub-processes", std::vector<std::string>{"com.call"}, {500, 501}, "headset"},
        {"sub-process only", std::vector<std::string>{"com.call.helper"}, {501}, "speaker"},
        {"prefix without a dot", std::vector<std::string>{"com.cal"}, {}},
        {"empty apps list", std::vector<std::string>{}, {}},
    };
    for (const auto& c : cases) {
        // The fake's log grows across cases; without this the rejected cases would find the calls
        // of the taps built before them.
        f.taps.clearCalls();
        auto tap = make("mic_holder", c.apps);
        // No match must be found out before the platform is touched: null, one code and an empty
        // call log.
        if (c.pids.empty()) {
            EXPECT_EQ(tap, nullptr) << c.name;
            EXPECT_EQ(errors, std::vector<std::string>{"no_mic_holder"}) << c.name;
            EXPECT_TRUE(f.taps.calls().empty()) << c.name;
            continue;
        }
        ASSERT_NE(tap, nullptr) << c.name;
        EXPECT_TRUE(errors.empty()) << c.name;
        EXPECT_EQ(pidsOf(tap->tapped()), c.pids) << c.name;
        EXPECT_FALSE(tap->global());
        // The description names audio object ids, not pids: pids 500 and 501 must come out as
        // objects 10 and 11.
        std::vector<AudioObjectID> ids;
        for (const auto& p : tap->tapped())
            ids.push_back(p.id);
        EXPECT_EQ(f.taps.lastTap()->processes, ids) << c.name;
        // With com.call among the tapped the clock is device 21, "headset"; the helper alone has
        // no device of its own, so it falls back to device 20, "speaker".
        EXPECT_EQ(tap->clockUID(), c.clock) << c.name;
        tap->stop();
    }
    expectNothingLeft();
}

TEST_F(CallTapTest, NoHolderCreatesNothing) {
    // Replaces the whole list from SetUp. The one process left plays but does not hold the
    // microphone, so playback alone must not qualify it.
    f.hal.setProcesses({FakeAudioHal::process(14, 600, "music", false, true)});
    EXPECT_EQ(make("mic_holder"), nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{"no_mic_holder"});
    EXPECT_TRUE(f.taps.calls().empty());
}

// Every failing step reports its own code once, after destroying what was made before it.
TEST_F(CallTapTest, EachFailingStepReportsItsCodeAndLeavesNothing) {
    struct Case {
        TapStep step;
        const char* code;
        std::vector<std::string> calls;
    };
    // The failing call is logged too, but a failed create gets no matching destroy. A failed start
    // differs: stopDevice is still expected, then the IO proc, the aggregate and the tap go in
    // reverse order of creation. The last two cases share a code, so only their calls tell them
    // apart.
    const std::vector<Case> cases = {
        {TapStep::CreateTap, "tap_create_failed", {"createProcessTap"}},
        {TapStep::ReadFormat,
         "tap_format_failed",
         {"createProcessTap", "readTapFormat", "destroyProcessTap"}},
        {TapStep::CreateAggregate,
         "aggregate_failed",
         {"createProcessTap", "readTapFormat", "createAggregateDevice", "destroyProcessTap"}},
        {TapStep::CreateIOProc,
         "tap_start_failed",
         {"createProcessTap", "readTapFormat", "createAggregateDevice", "createIOProcID",
          "destroyAggregateDevice", "destroyProcessTap"}},
        {TapStep::StartDevice,
         "tap_start_failed",
         {"createProcessTap", "readTapFormat", "createAggregateDevice", "createIOProcID",
          "startDevice", "stopDevice", "destroyIOProcID", "destroyAggregateDevice",
          "destroyProcessTap"}},
    };
    for (const auto& c : cases) {
        for (const char* mode : {"mic_holder", "all"}) {
            FakeAudioPlatform g;
            g.hal.setProcesses({FakeAudioHal::process(10, 500, "com.call", true, true)});
            g.taps.failStep(c.step);
            std::vector<std::string> errs;
            auto tap = CallTap::create(g.platform, nullptr, mode, std::nullopt,
                                       [&](const std::string& code) { errs.push_back(code); });
            EXPECT_EQ(tap, nullptr) << c.code << " " << mode;
            EXPECT_EQ(errs, std::vector<std::string>{c.code}) << mode;
            EXPECT_EQ(g.taps.calls(), c.calls) << c.code << " " << mode;
            EXPECT_EQ(g.taps.liveTaps() + g.taps.liveAggregates() + g.taps.liveProcs(), 0u)
                << c.code << " " << mode;
        }
    }
}

// A format the IO block cannot wrap is a format failure, not a tap that delivers garbage.
TEST_F(CallTapTest, UnusableFormatIsAFormatFailure) {
    // The zero before 32 is the channel count. Reading this format succeeds, so the refusal has to
    // come from checking its contents, after the tap exists and must be destroyed again.
    AudioStreamBasicDescription noChannels{
        48000.0, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat, 4, 1, 4, 0, 32, 0};
    f.taps.setFormat(noChannels);
    EXPECT_EQ(make("all"), nullptr);
    EXPECT_EQ(errors, std::vector<std::string>{"tap_format_failed"});
    expectNothingLeft();
}

TEST_F(CallTapTest, DescribesTapAndAggregate) {
    auto tap = make("mic_holder", std::vector<std::string>{"com.call"});
    ASSERT_NE(tap, nullptr);
    // Copied, as is the aggregate below, because the second make at the end replaces what the fake
    // calls last.
    const auto desc = *f.taps.lastTap();
    // Not exclusive means the listed processes are the ones captured; the global tap sets it and
    // lists those to leave out.
    EXPECT_FALSE(desc.exclusive);
    EXPECT_TRUE(desc.mixdown && desc.stereo && desc.isPrivate);
    EXPECT_EQ(desc.muteBehavior, CATapUnmuted);
    EXPECT_EQ(desc.name, "tern-recorder");
    const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(desc.uuid, canonical)) << desc.uuid;

    const auto agg = *f.taps.lastAggregate();
    EXPECT_EQ(agg.name, "tern-recorder");
    EXPECT_TRUE(std::regex_match(agg.uid, canonical)) << agg.uid;
    EXPECT_NE(agg.uid, desc.uuid);
    EXPECT_EQ(agg.mainSubDevice, "headset");
    EXPECT_TRUE(agg.isPrivate);
    EXPECT_FALSE(agg.isStacked);
    EXPECT_TRUE(agg.tapAutoStart);
    EXPECT_EQ(agg.subDevices, std::vector<std::string>{"headset"});
    // The aggregate finds the tap by its UUID, so this must be the very string given to the tap.
    EXPECT_EQ(agg.taps, (std::vector<AggregateSubTap>{{desc.uuid, true}}));
    tap->stop();

    // Every construction makes a device with a new UID.
    auto again = make("mic_holder");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(f.taps.lastAggregate()->uid, agg.uid);
    again->stop();
}

// A global tap ignores apps, excludes only our own process objects and follows the default
// device, or describes an empty main device when there is none.
TEST_F(CallTapTest, GlobalTapExcludesOnlyUs) {
    auto tap = make("all", std::vector<std::string>{"nothing"});
    ASSERT_NE(tap, nullptr);
    EXPECT_TRUE(tap->global());
    // The processes in a global tap's description are exclusions, so they are not reported as
    // tapped.
    EXPECT_TRUE(tap->tapped().empty());
    EXPECT_EQ(tap->clockUID(), "speaker");
    EXPECT_TRUE(f.taps.lastTap()->exclusive);
    EXPECT_EQ(f.taps.lastTap()->processes, std::vector<AudioObjectID>{13});
    tap->stop();

    // Object id 0 means no device. Construction must still succeed, with an empty clock name.
    f.hal.setDefaultOutputDevice(0);
    auto noDevice = make("all");
    ASSERT_NE(noDevice, nullptr);
    EXPECT_EQ(noDevice->clockUID(), "");
    EXPECT_EQ(f.taps.lastAggregate()->mainSubDevice, "");
    noDevice->stop();
}

TEST_F(CallTapTest, OtherModeIsAnEmptyMixdownOnTheDefaultDevice) {
    auto tap = make("none", std::vector<std::string>{"com.call"});
    ASSERT_NE(tap, nullptr);
    EXPECT_FALSE(tap->global());
    EXPECT_TRUE(tap->tapped().empty());
    EXPECT_TRUE(f.taps.lastTap()->processes.empty());
    EXPECT_EQ(tap->clockUID(), "speaker");
    // com.call and music are playing at this point, but with no tapped pid nothing counts as the
    // target.
    EXPECT_FALSE(tap->targetPlaying());
    tap->stop();
}

TEST_F(CallTapTest, StopTwiceIsHarmless) {
    auto tap = make("mic_holder");
    ASSERT_NE(tap, nullptr);
    EXPECT_TRUE(f.taps.running());
    tap->stop();
    expectNothingLeft();
    // Taken after the first stop, so neither the second stop nor the destructor may add a single
    // call.
    const auto calls = f.taps.calls();
    tap->stop();
    tap.reset();
    EXPECT_EQ(f.taps.calls(), calls);
    EXPECT_EQ(tap, nullptr);
}

// Matching is by pid, so a tapped app playing through another process object still counts;
// a global tap does not count our own playback.
TEST_F(CallTapTest, TargetPlayingFollowsTappedPids) {
    auto tap = make("mic_holder", std::vector<std::string>{"com.call.helper"});
    ASSERT_NE(tap, nullptr);
    EXPECT_FALSE(tap->targetPlaying());
    // Same pid 501 under object 99, now playing. The tap was built on object 11, so a match by
    // object id would still say false.
    f.hal.setProcesses({FakeAudioHal::process(99, 501, "other-object", false, true)});
    EXPECT_TRUE(tap->targetPlaying());
    tap->stop();

    auto global = make("all");
    ASSERT_NE(global, nullptr);
    f.hal.setProcesses({FakeAudioHal::process(13, int32_t(getpid()), "self", true, true)});
    EXPECT_FALSE(global->targetPlaying());
    f.hal.setProcesses({FakeAudioHal::process(13, int32_t(getpid()), "self", true, true),
                        FakeAudioHal::process(14, 600, "music", false, true)});
    EXPECT_TRUE(global->targetPlaying());
    global->stop();
}

// Muted counts only when every tapped process that plays is muted: an unmuted one, one that
// does not play, or a muted process that is not tapped change that.
TEST_F(CallTapTest, TargetMutedNeedsEveryPlayingTappedProcessMuted) {
    auto tap = make("mic_holder", std::vector<std::string>{"com.call.helper"});
    ASSERT_NE(tap, nullptr);
    // The bundle differs from the tapped one, so nothing but the pid can link these processes to
    // the tap.
    auto proc = [](AudioObjectID id, int32_t pid, bool output, bool muted) {
        FakeProcess p = FakeAudioHal::process(id, pid, "other-object", false, output);
        p.outputMuted = muted;
        return p;
    };
    struct Case {
        const char* name;
        std::vector<FakeProcess> procs;
        bool muted;
    };
    // With nothing tapped playing the answer is false, not true for want of a counterexample: see
    // "not playing" and "untapped muted". In "the other not playing" the unmuted object 99 is
    // silent, so the muted one decides.
    const Case cases[] = {
        {"muted", {proc(99, 501, true, true)}, true},
        {"not muted", {proc(99, 501, true, false)}, false},
        {"not playing", {proc(99, 501, false, true)}, false},
        {"one of two unmuted", {proc(98, 501, true, true), proc(99, 501, true, false)}, false},
        {"the other not playing", {proc(98, 501, true, true), proc(99, 501, false, false)}, true},
        {"untapped muted", {proc(99, 777, true, true)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.hal.setProcesses(c.procs);
        EXPECT_EQ(tap->targetMuted(), c.muted);
    }
    tap->stop();
}

// The IO block hands each cycle to the writer; without a writer it drops it; after stop it
// never runs.
TEST_F(CallTapTest, IoBlockFeedsTheWriterUntilStopped) {
    auto dropping = make("all");
    ASSERT_NE(dropping, nullptr);
    EXPECT_EQ(f.taps.deliverStereo(1024, 0.5f), 1);
    dropping->stop();

    testing::ScratchDir dir;
    // Declared before the tap, which is given a raw pointer to it, so the writer is destroyed
    // last.
    auto writer = std::make_unique<StreamWriter>("call", dir.path());
    auto tap = make("all", std::nullopt, writer.get());
    ASSERT_NE(tap, nullptr);
    // Empty before any audio, so the value seen after the delivery can only come from that
    // delivery.
    EXPECT_FALSE(writer->sinceLastMs(0.0).has_value());
    EXPECT_EQ(f.taps.deliverStereo(4800, 0.5f), 1);
    EXPECT_TRUE(writer->sinceLastMs(0.0).has_value());
    tap->stop();
    EXPECT_EQ(f.taps.deliverStereo(1024, 0.5f), 0);
}

}  // namespace
}  // namespace tern
