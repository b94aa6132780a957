// Process and device queries against the scripted HAL: neutral values, exclusions, fallbacks.
#include "capture/audio_queries.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/fakes/fake_audio_platform.h"

namespace tern {
namespace {

using testing::FakeAudioHal;
using testing::FakeProcess;

// An empty list, or a failed list read at either step, gives no processes at all.
TEST(AudioQueries, UnreadableProcessListGivesNothing) {
    struct Case {
        const char* name;
        bool haveProcess, failSize, failData;
    };
    // The last two cases register a process that would be listed if the reads worked, so an empty
    // result there can only come from the failed read. The first case has no failure at all: the
    // list is simply empty.
    for (const Case& c : {Case{"empty", false, false, false}, Case{"size fails", true, true, false},
                          Case{"data fails", true, false, true}}) {
        // A new HAL for each case keeps the failure switches of one case out of the next.
        FakeAudioHal hal;
        if (c.haveProcess) hal.setProcesses({FakeAudioHal::process(10, 100, "a", true)});
        hal.failProcessListSize(c.failSize);
        hal.failProcessListData(c.failData);
        EXPECT_TRUE(audioProcesses(hal).empty()) << c.name;
        EXPECT_TRUE(micHolders(hal).empty()) << c.name;
    }
}

// Failed property reads degrade to neutral values and never drop the process.
TEST(AudioQueries, FailedReadsGiveNeutralValues) {
    FakeAudioHal hal;
    FakeProcess noPid = FakeAudioHal::process(10, 0, "com.a", true);
    // The pid is removed rather than left at 0, because the query must answer -1 for a pid it
    // cannot read.
    noPid.pid.reset();
    FakeProcess nullBundle = FakeAudioHal::process(11, 101, "", true, true);
    nullBundle.bundle.reset();
    FakeProcess failingReads = FakeAudioHal::process(12, 102, "com.c", true, true);
    // The process is set up as recording and playing, so the two false flags expected below come
    // from the failed reads and not from its stored state.
    failingReads.failing = {kAudioProcessPropertyBundleID, kAudioProcessPropertyIsRunningInput,
                            kAudioProcessPropertyIsRunningOutput};
    hal.setProcesses({noPid, nullBundle, failingReads});

    const auto procs = audioProcesses(hal);
    // Fatal on a wrong count, since the lines below index the result.
    ASSERT_EQ(procs.size(), 3u);
    EXPECT_EQ(procs[0].pid, -1);
    EXPECT_EQ(procs[0].bundle, "com.a");
    EXPECT_EQ(procs[1].bundle, "");
    EXPECT_TRUE(procs[1].output);
    EXPECT_EQ(procs[2].id, 12u);
    EXPECT_EQ(procs[2].bundle, "");
    EXPECT_FALSE(procs[2].input);
    EXPECT_FALSE(procs[2].output);

    // The pid-less recorder of input stays a holder; the one whose input read failed does not.
    const auto holders = micHolders(hal);
    // All three processes record, but process 12 reads as not recording once its input flag fails,
    // which leaves 10 and 11.
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, -1);
    EXPECT_EQ(holders[1].id, 11u);
    EXPECT_TRUE(holders[1].output);
}

// The recorder and its parent never count as holders, even while they record; order is kept.
TEST(AudioQueries, HoldersExcludeSelfAndParent) {
    FakeAudioHal hal;
    // Ids rise while the pids of the two expected holders fall (300, then 100), so sorting by pid
    // would show up as a changed order. The player is left out for another reason: it does not
    // record.
    hal.setProcesses({FakeAudioHal::process(1, 300, "late", true),
                      FakeAudioHal::process(2, int32_t(getpid()), "self", true, true),
                      FakeAudioHal::process(3, 200, "player", false, true),
                      FakeAudioHal::process(4, int32_t(getppid()), "parent", true),
                      FakeAudioHal::process(5, 100, "early", true, true)});
    const auto holders = micHolders(hal);
    ASSERT_EQ(holders.size(), 2u);
    EXPECT_EQ(holders[0].pid, 300);
    EXPECT_EQ(holders[1].pid, 100);
    EXPECT_TRUE(holders[1].output);
}

// Each read goes out with the address and data size the queries are defined with.
TEST(AudioQueries, ReadsUseTheirAddressesAndSizes) {
    FakeAudioHal hal;
    // The device and its UID are needed for the clock query to get as far as reading both
    // properties.
    FakeProcess p = FakeAudioHal::process(10, 100, "a", true, true);
    p.devices = {7};
    hal.setProcesses({p});
    hal.setDevices({{7, "sink-a"}});
    hal.setDefaultOutputDevice(7);
    // Results are dropped here: the two calls only fill the HAL's log of reads, which the loop
    // checks.
    audioProcesses(hal);
    clockDeviceUID(hal, {AudioProc{10, 100, "a", true, true}});
    for (const auto& r : hal.reads()) {
        const uint32_t sel = r.address.selector;
        EXPECT_EQ(r.address.element, kAudioObjectPropertyElementMain);
        EXPECT_EQ(r.address.scope, sel == kAudioProcessPropertyDevices
                                       ? kAudioObjectPropertyScopeOutput
                                       : kAudioObjectPropertyScopeGlobal);
        // Strings come back as a reference, so the size is that of the reference whatever the
        // length of the text. Selectors in neither branch have only their address checked.
        if (sel == kAudioProcessPropertyBundleID || sel == kAudioDevicePropertyDeviceUID) {
            EXPECT_EQ(r.dataSize, kStringRefSize);
        } else if (sel == kAudioProcessPropertyPID || sel == kAudioProcessPropertyIsRunningInput ||
                   sel == kAudioProcessPropertyIsRunningOutput) {
            EXPECT_EQ(r.dataSize, 4u);
        }
    }
}

struct ClockCase {
    const char* name;
    std::vector<FakeProcess> procs;
    // 0 means that there is no default device.
    AudioObjectID defaultDevice;
    const char* expected;
};

FakeProcess playingTo(AudioObjectID id, std::vector<AudioObjectID> devices) {
    // The pid is derived from the id (id 1 gives pid 1001) and so is always set, which the loop in
    // the test relies on when it dereferences it.
    FakeProcess p = FakeAudioHal::process(id, int32_t(id) + 1000, "app", true, true);
    p.devices = std::move(devices);
    return p;
}

// The clock is the first process's first device with a UID, else the default device's.
TEST(AudioQueries, ClockDeviceFallbacks) {
    // Its stored device is 20, "speaker", while its case sets 21 as the default and expects
    // "second": the answer must come from the default and not from the unreadable list.
    FakeProcess failingDevices = playingTo(3, {20});
    failingDevices.failing = {kAudioProcessPropertyDevices};
    // Only the first device of each process is asked. With {22, 21}, device 22 has an empty UID,
    // and the search moves on to process 2 and gives "speaker"; trying 21 next would have given
    // "second".
    const std::vector<ClockCase> cases = {
        {"empty list: default device", {}, 20, "speaker"},
        {"empty list, no default device", {}, 0, ""},
        {"no devices: next process", {playingTo(1, {}), playingTo(2, {21})}, 20, "second"},
        {"first device without uid: next process",
         {playingTo(1, {22, 21}), playingTo(2, {20})},
         0,
         "speaker"},
        {"first device uid unreadable: next",
         {playingTo(1, {23}), playingTo(2, {21})},
         20,
         "second"},
        {"device list unreadable: default", {failingDevices}, 21, "second"},
        {"first process wins", {playingTo(1, {21}), playingTo(2, {20})}, 20, "second"},
        {"nothing plays anywhere: default", {playingTo(1, {})}, 20, "speaker"},
        {"default device with empty uid", {}, 22, ""},
    };
    for (const auto& c : cases) {
        FakeAudioHal hal;
        hal.setProcesses(c.procs);
        // Device 22 has an empty UID and 23 has none to read; both must count as having no UID.
        hal.setDevices({{20, "speaker"}, {21, "second"}, {22, ""}, {23, std::nullopt}});
        hal.setDefaultOutputDevice(c.defaultDevice);
        std::vector<AudioProc> procs;
        for (const auto& p : c.procs)
            procs.push_back({p.id, *p.pid, *p.bundle, true, true});
        EXPECT_EQ(clockDeviceUID(hal, procs), c.expected) << c.name;
    }
}

TEST(AudioQueries, DefaultOutputDeviceIsUnknownWhenUnreadable) {
    FakeAudioHal hal;
    // No default device has been set on this HAL yet.
    EXPECT_EQ(defaultOutputDevice(hal), kAudioObjectUnknown);
    hal.setDefaultOutputDevice(42);
    EXPECT_EQ(defaultOutputDevice(hal), 42u);
}

}  // namespace
}  // namespace tern
