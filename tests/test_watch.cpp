// The holder watch on a manual clock: first report, reports on change only, pid order, and a
// restart that always reports again.
#include "watch/watcher.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/events.h"
#include "capture/audio_queries.h"
#include "tests/fakes/fake_audio_platform.h"
#include "tests/fakes/manual_timer_scheduler.h"

namespace tern {
namespace {

using testing::FakeAudioHal;

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setEventSinkForTesting([this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(Json::parse(line));
        });
    }
    void TearDown() override {
        watcher.set(false);
        setEventSinkForTesting(nullptr);
    }

    // Ticks that have begun: each tick asks for the size of the process list exactly once.
    size_t ticksRun() {
        size_t n = 0;
        for (const auto& r : hal.reads()) {
            if (r.address.selector == kAudioHardwarePropertyProcessObjectList && r.dataSize == 0) {
                ++n;
            }
        }
        return n;
    }

    // Fires the next tick and waits until it has read the holders. The watch queue is serial,
    // so once a tick has begun everything the ticks before it emitted is out.
    void step(double advanceMs = 1000) {
        ++ticks;
        clock.advanceMs(advanceMs);
        waitFor([&] { return ticksRun() >= ticks; });
    }

    template <typename Pred>
    void waitFor(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::vector<Json> events() {
        std::lock_guard lock(mutex);
        return lines;
    }

    // Without an application name of its own a holder is named by its bundle.
    static Json holder(int pid, const char* bundle, bool output) {
        return {{"pid", pid}, {"bundle", bundle}, {"name", bundle}, {"output", output}};
    }

    FakeAudioHal hal;
    testing::ManualTimerScheduler clock;
    Watcher watcher{hal, clock};
    size_t ticks = 0;
    std::mutex mutex;
    std::vector<Json> lines;
};

TEST_F(WatcherTest, ReportsChangesInPidOrder) {
    watcher.set(true);
    step(0);  // the first tick reports the empty list
    step();
    hal.setProcesses({FakeAudioHal::process(1, 300, "b", true),
                      FakeAudioHal::process(2, int32_t(getpid()), "self", true),
                      FakeAudioHal::process(3, 200, "a", true, true)});
    step();
    // Starting to play changes no key: no report.
    hal.setProcesses({FakeAudioHal::process(1, 300, "b", true, true),
                      FakeAudioHal::process(3, 200, "a", true, true)});
    step();
    hal.setProcesses({FakeAudioHal::process(1, 300, "b", true, true)});
    step();
    hal.setProcesses({});
    step();
    step();

    const auto ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0], (Json{{"event", "mic_holders"}, {"holders", Json::array()}}));
    EXPECT_EQ(ev[1]["holders"], (Json{holder(200, "a", true), holder(300, "b", false)}));
    EXPECT_EQ(ev[2]["holders"], (Json::array({holder(300, "b", true)})));
    EXPECT_EQ(ev[3]["holders"], Json::array());
}

// Off and on again reports the unchanged list again; off emits nothing.
TEST_F(WatcherTest, RestartReportsAgain) {
    hal.setProcesses({FakeAudioHal::process(1, 300, "b", true)});
    for (int round = 0; round < 3; ++round) {
        watcher.set(false);
        watcher.set(true);
        step(0);
        step();
    }
    watcher.set(false);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    for (const auto& e : ev)
        EXPECT_EQ(e["holders"], (Json::array({holder(300, "b", false)})));
}

// The display name is the application's name where it gives one (made valid UTF-8, as a name
// from the audio server may not be), else its bundle; a name alone changing is no new report.
TEST_F(WatcherTest, NamesEachHolderForPeople) {
    auto named = [](AudioObjectID id, int32_t pid, const char* bundle, const char* name) {
        auto p = FakeAudioHal::process(id, pid, bundle, true);
        if (name != nullptr) p.texts[kTernProcessPropertyAppName] = name;
        return p;
    };
    hal.setProcesses({named(1, 100, "org.example.Call", "Example Call"),
                      named(2, 200, "chrome", ""), named(3, 300, "", nullptr),
                      named(4, 400, "bad", "Caf\xe9")});
    watcher.set(true);
    step(0);
    hal.setProcesses({named(1, 100, "org.example.Call", "Renamed"), named(2, 200, "chrome", ""),
                      named(3, 300, "", nullptr), named(4, 400, "bad", "Caf\xe9")});
    step();
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    std::vector<std::string> names;
    for (const auto& h : ev[0]["holders"])
        names.push_back(h["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Example Call", "chrome", "", "Caf\xef\xbf\xbd"}));
}

}  // namespace
}  // namespace tern
