// The sleep notice against a stand-in login manager on a private bus: the delay lock is held
// while wanted, the sleep work runs before the lock goes, and the lock comes back after resume.
#include "platform/sleep_notice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/events.h"
#include "platform/dispatch.h"
#include "recording/recorder.h"
#include "stream/stream_writer.h"
#include "tests/child_process.h"
#include "tests/fakes/fake_audio_platform.h"
#include "tests/fakes/manual_timer_scheduler.h"

extern char** environ;

namespace tern {
namespace {

namespace fs = std::filesystem;

// dbus-daemon and the stand-in, driven over their standard streams.
class Child : public testing::ChildProcess {
  public:
    using ChildProcess::ChildProcess;
    std::optional<std::string> readLine(int timeoutMs = 5000) {
        return ChildProcess::readLine(timeoutMs / 1000.0);
    }
};

fs::path standinPath() {
    return fs::path(TERN_RECORDER_BIN).parent_path() / "tests" / "logind_standin";
}

// A private message bus with the stand-in login manager on it.
class SleepNoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(standinPath())) << "build the logind_standin target first";
        bus_.emplace(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        ASSERT_TRUE(bus_->running()) << "dbus-daemon is needed for this test";
        auto address = bus_->readLine();
        ASSERT_TRUE(address && !address->empty()) << "dbus-daemon printed no address";
        address_ = *address;
        logind_.emplace(std::vector<std::string>{standinPath().string(), address_});
        ASSERT_EQ(logind_->readLine(), "ready");
    }

    // The next line of the stand-in that is not an echo of a command.
    std::optional<std::string> nextReport(int timeoutMs = 5000) {
        for (;;) {
            auto line = logind_->readLine(timeoutMs);
            if (!line || line->rfind("sent ", 0) != 0) return line;
        }
    }

    static bool isInhibit(const std::optional<std::string>& line) {
        return line && line->rfind("inhibit sleep tern-recorder ", 0) == 0 &&
               line->ends_with(" delay");
    }

    std::optional<Child> bus_;
    std::optional<Child> logind_;
    std::string address_;
};

// The delay lock missing while a recording exists, released before the sleep work is done,
// or not taken again after resume (the next sleep would then cut nothing in time).
TEST_F(SleepNoticeTest, HoldsTheLockWhileWantedAndReleasesItOnlyOnceTheWorkIsDone) {
    auto notice = makeSleepNotice(address_);
    SerialQueue commands("test.commands");
    std::atomic<int> cuts{0};
    std::promise<void> workStarted;
    std::promise<void> finishWork;
    auto finish = finishWork.get_future().share();
    int sleeps = 0;  // loop thread

    SerialQueue loop("test.sleeploop");
    loop.async([&] {
        notice->run([&](SleepNotice::Release release) {
            bool first = sleeps++ == 0;
            commands.async([&, first, release] {
                if (first) {
                    workStarted.set_value();
                    finish.wait();
                }
                ++cuts;
                release();
            });
        });
    });

    notice->holdDelay(true);
    EXPECT_TRUE(isInhibit(nextReport()));

    logind_->send("sleep");
    workStarted.get_future().wait();
    // The work is still running: the lock must still be held.
    EXPECT_EQ(nextReport(300), std::nullopt);
    finishWork.set_value();
    EXPECT_EQ(nextReport(), "released");
    EXPECT_EQ(cuts.load(), 1);

    logind_->send("wake");
    EXPECT_TRUE(isInhibit(nextReport()));

    // A second sleep works the same way with the lock taken after resume.
    logind_->send("sleep");
    EXPECT_EQ(nextReport(), "released");
    EXPECT_EQ(cuts.load(), 2);
    logind_->send("wake");
    EXPECT_TRUE(isInhibit(nextReport()));

    // The recording ends: the lock goes at once.
    notice->holdDelay(false);
    EXPECT_EQ(nextReport(), "released");

    notice->quit();
    loop.sync([] {});
}

// The sleep path as the app wires it: a cut that is not listed before the lock goes (the
// machine would sleep mid-segment), or a recording that does not go on after resume.
TEST_F(SleepNoticeTest, ASleepCutsTheRecordingBeforeTheLockGoesAndTheRecordingGoesOn) {
    std::mutex eventsMutex;
    std::vector<Json> events;  // guarded by eventsMutex
    setEventSinkForTesting([&](const std::string& line) {
        std::lock_guard lock(eventsMutex);
        events.push_back(Json::parse(line));
    });
    auto segmentCount = [&] {
        std::lock_guard lock(eventsMutex);
        return std::count_if(events.begin(), events.end(),
                             [](const Json& e) { return e["event"] == "segment"; });
    };

    tern::testing::FakeAudioPlatform fake;
    tern::testing::ManualTimerScheduler timers;
    fs::path dir = fs::temp_directory_path() / ("tern-sleep-" + std::to_string(::getpid()));
    SerialQueue commands("test.commands");
    std::unique_ptr<Recorder> recorder;  // commands
    auto notice = makeSleepNotice(address_);
    SerialQueue loop("test.sleeploop");
    loop.async([&] {
        notice->run([&](SleepNotice::Release release) {
            commands.async([&, release] {
                if (recorder) recorder->cutNow();
                release();
            });
        });
    });

    commands.sync([&] {
        recorder = std::make_unique<Recorder>(
            dir, 300.0, "none", std::nullopt, std::nullopt, std::nullopt, false, false,
            std::vector<std::string>{}, fake.platform, timers, [&] { return timers.nowMs(); });
        notice->holdDelay(true);
    });
    EXPECT_TRUE(isInhibit(nextReport()));
    recorder->mic()->appendSamples(std::vector<float>(24000, 0.1f), timers.nowMs());

    logind_->send("sleep");
    EXPECT_EQ(nextReport(), "released");
    EXPECT_EQ(segmentCount(), 1);
    logind_->send("wake");
    EXPECT_TRUE(isInhibit(nextReport()));

    timers.advanceMs(1000);
    recorder->mic()->appendSamples(std::vector<float>(24000, 0.1f), timers.nowMs());
    commands.sync([&] {
        recorder->stop("command");
        recorder.reset();
        notice->holdDelay(false);
    });
    EXPECT_EQ(nextReport(), "released");
    {
        std::lock_guard lock(eventsMutex);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "stopped");
        EXPECT_EQ(events.back()["counts"], (Json{{"call", 0}, {"mic", 2}}));
    }
    notice->quit();
    loop.sync([] {});
    setEventSinkForTesting({});
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A lock kept or taken again after the recording ended (it would delay every sleep for
// nothing), or a sleep without a recording that never reaches the handler.
TEST_F(SleepNoticeTest, TakesNoLockWithoutARecordingButStillReportsTheSleep) {
    auto notice = makeSleepNotice(address_);
    std::promise<void> slept;
    SerialQueue loop("test.sleeploop");
    loop.async([&] {
        notice->run([&](SleepNotice::Release release) {
            release();
            slept.set_value();
        });
    });
    // A recording comes and goes; the round trip also shows the notice is listening.
    notice->holdDelay(true);
    EXPECT_TRUE(isInhibit(nextReport()));
    notice->holdDelay(false);
    EXPECT_EQ(nextReport(), "released");

    logind_->send("sleep");
    EXPECT_EQ(slept.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    logind_->send("wake");
    EXPECT_EQ(nextReport(300), std::nullopt);
    notice->quit();
    loop.sync([] {});
}

// A missing bus that makes run() fail, return early or crash instead of simply waiting.
TEST(SleepNotice, WithoutABusOnlyWaitsUntilQuit) {
    auto notice = makeSleepNotice("unix:path=/nonexistent/tern-test-bus");
    SerialQueue loop("test.sleeploop");
    std::atomic<bool> returned{false};
    loop.async([&] {
        notice->run([](SleepNotice::Release release) { release(); });
        returned = true;
    });
    notice->holdDelay(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    notice->quit();
    loop.sync([] {});
    EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace tern
