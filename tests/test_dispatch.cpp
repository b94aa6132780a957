// Serial queues and repeating timers.
#include "platform/dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/manual_timer_scheduler.h"

namespace tern {
namespace {

using tern::testing::ManualTimerScheduler;

// Tasks run out of order, or sync returns before earlier async work has run.
TEST(SerialQueue, RunsTasksInOrderAndSyncWaitsForEarlierWork) {
    SerialQueue queue("test.order");
    std::vector<int> seen;  // queue
    for (int i = 0; i < 1000; ++i)
        queue.async([&seen, i] { seen.push_back(i); });
    size_t countAtSync = 0;
    queue.sync([&] { countAtSync = seen.size(); });
    EXPECT_EQ(countAtSync, 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(seen[i], i);
}

// A queue label that does not reach the worker, or isCurrent answering on the wrong thread.
TEST(SerialQueue, KnowsItsOwnThread) {
    SerialQueue queue("test.current");
    EXPECT_EQ(queue.label(), "test.current");
    EXPECT_FALSE(queue.isCurrent());
    bool inside = false;
    queue.sync([&] { inside = queue.isCurrent(); });
    EXPECT_TRUE(inside);
}

// async blocking behind a long-running task (capture threads must never wait for the queue).
TEST(SerialQueue, AsyncDoesNotWaitForTheRunningTask) {
    SerialQueue queue("test.nowait");
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> started;
    queue.async([&, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i)
        queue.async([&] { ++ran; });  // must return while blocked
    EXPECT_EQ(ran.load(), 0);
    release.set_value();
    queue.sync([] {});
    EXPECT_EQ(ran.load(), 100);
}

// An exception escaping sync's task is lost instead of reaching the caller.
TEST(SerialQueue, SyncPassesExceptionsBack) {
    SerialQueue queue("test.throw");
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    int after = 0;
    queue.sync([&] { after = 1; });
    EXPECT_EQ(after, 1);
}

// Labels cut to 15 bytes all read "tern-recorder.c"; every queue of the recorder must show a
// name of its own, and the worker thread must carry it.
TEST(SerialQueue, ThreadNamesTellTheQueuesApart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tern-recorder.commands", "tern.commands"},
        {"tern-recorder.control", "tern.control"},
        {"tern-recorder.call", "tern.call"},
        {"tern-recorder.mic", "tern.mic"},
        {"tern-recorder.watch", "tern.watch"},
        {"tern-recorder.stdin", "tern.stdin"},
        {"tern-recorder.global", "tern.global"},
        {"tern-recorder.input", "tern.input"},
        {"tern-recorder.signals", "tern.signals"},
        {"test.a-rather-long-label", "test.a-rather-l"},
    };
    std::set<std::string> seen;
    for (const auto& [label, expected] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(threadNameFor(label), expected);
        EXPECT_TRUE(seen.insert(expected).second);
        SerialQueue queue(label);
        char name[16] = {};
        queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof(name)); });
        EXPECT_EQ(std::string(name), expected);
    }
}

// sync from the queue's own thread would deadlock; it must assert instead.
TEST(SerialQueueDeathTest, SyncFromOwnThreadAsserts) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("test.self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "");
#endif
}

struct TimerHarness {
    ManualTimerScheduler clock{0.0};
    SerialQueue queue{"test.timer"};
    std::mutex mutex;
    std::vector<double> runs;  // times at which the handler ran

    void record() {
        std::lock_guard lock(mutex);
        runs.push_back(clock.nowMs());
    }
    std::vector<double> drained() {
        queue.sync([] {});
        std::lock_guard lock(mutex);
        return runs;
    }
    // Holds the queue in a task until the returned promise is set.
    std::shared_ptr<std::promise<void>> blockQueue() {
        auto release = std::make_shared<std::promise<void>>();
        queue.async([released = release->get_future().share()] { released.wait(); });
        return release;
    }
    // Moves time in steps, letting the queue run what fell due at each one.
    void stepMs(double totalMs, double stepMs) {
        for (double t = 0; t < totalMs; t += stepMs) {
            clock.advanceMs(stepMs);
            queue.sync([] {});
        }
    }
};

// Cadence drifting with handler time, or the first run coming at once when it should not.
TEST(RepeatingTimer, KeepsFixedCadenceFromStart) {
    TimerHarness h;
    RepeatingTimer timer(
        h.queue, 250.0, [&] { h.record(); }, false, h.clock);
    h.clock.advanceMs(249.0);
    EXPECT_TRUE(h.drained().empty());
    h.stepMs(501.0, 1.0);
    EXPECT_EQ(h.drained(), (std::vector<double>{250.0, 500.0, 750.0}));
}

// fireAtOnce ignored: the watch must report at once.
TEST(RepeatingTimer, FiresAtOnceWhenAsked) {
    TimerHarness h;
    RepeatingTimer timer(
        h.queue, 1000.0, [&] { h.record(); }, true, h.clock);
    h.clock.advanceMs(0.0);
    EXPECT_EQ(h.drained(), (std::vector<double>{0.0}));
    h.stepMs(1000.0, 500.0);
    EXPECT_EQ(h.drained(), (std::vector<double>{0.0, 1000.0}));
}

// A busy queue must not cause a burst of runs afterwards: missed periods merge into one.
TEST(RepeatingTimer, MergesPeriodsMissedWhileTheQueueIsBusy) {
    TimerHarness h;
    RepeatingTimer timer(
        h.queue, 100.0, [&] { h.record(); }, false, h.clock);
    auto release = h.blockQueue();
    h.clock.advanceMs(1000.0);  // ten deadlines pass while the queue is blocked
    release->set_value();
    EXPECT_EQ(h.drained().size(), 1u);
    // The cadence continues from the start, not from the late run.
    h.stepMs(100.0, 50.0);
    EXPECT_EQ(h.drained(), (std::vector<double>{1000.0, 1100.0}));
}

// A deadline jumped over (a stalled scheduler) gives one run, then the original cadence.
TEST(RepeatingTimer, LateDeadlineGivesOneRunAndKeepsCadence) {
    TimerHarness h;
    RepeatingTimer timer(
        h.queue, 100.0, [&] { h.record(); }, false, h.clock);
    h.clock.jumpToMs(350.0);
    h.clock.advanceMs(0.0);
    EXPECT_EQ(h.drained(), (std::vector<double>{350.0}));  // one run for 100, 200 and 300
    h.stepMs(150.0, 50.0);
    EXPECT_EQ(h.drained(), (std::vector<double>{350.0, 400.0, 500.0}));
}

// Grid timers falling due apart (the scheduler then wakes for each), or a first run sooner than
// asked.
TEST(RepeatingTimer, OnGridRunsOnWholeMultiplesOfItsPeriod) {
    struct Case {
        double startMs, firstAfterMs, firstRunMs;
    };
    for (const Case c :
         {Case{0, 125, 250}, Case{130, 125, 500}, Case{1100, 0, 1250}, Case{1250, 1, 1500}}) {
        TimerHarness h;
        h.clock.jumpToMs(c.startMs);
        RepeatingTimer timer(
            h.queue, 250.0, RepeatingTimer::OnGrid{c.firstAfterMs}, [&] { h.record(); }, h.clock);
        h.stepMs(c.firstRunMs + 250.0 - c.startMs, 1.0);
        EXPECT_EQ(h.drained(), (std::vector<double>{c.firstRunMs, c.firstRunMs + 250.0}))
            << c.startMs;
    }
}

// A restarted timer that still runs at its old deadline (a writer's flush on top of the meter's
// read that did its work), that never runs again, or that comes back after a cancel.
TEST(RepeatingTimer, RestartMovesTheNextRunOnePeriodFromNow) {
    TimerHarness h;
    RepeatingTimer timer(
        h.queue, 500.0, [&] { h.record(); }, false, h.clock);
    h.stepMs(400.0, 50.0);
    timer.restart();
    h.stepMs(450.0, 50.0);
    EXPECT_TRUE(h.drained().empty());
    h.stepMs(600.0, 50.0);
    EXPECT_EQ(h.drained(), (std::vector<double>{900.0, 1400.0}));
    timer.cancel();
    timer.restart();
    h.stepMs(1000.0, 50.0);
    EXPECT_EQ(h.drained().size(), 2u);
}

// A handler that throws leaving its run marked as running: the cancel after it would wait for
// ever, and with it the recording's stop.
TEST(RepeatingTimer, AHandlerThatThrowsStillLetsCancelReturn) {
    TimerHarness h;
    RepeatingTimer timer(
        h.queue, 100.0,
        [&] {
            h.record();
            throw std::runtime_error("handler failed");
        },
        false, h.clock);
    h.stepMs(200.0, 100.0);
    EXPECT_EQ(h.drained().size(), 2u);
    timer.cancel();
}

// A cancelled timer whose run is already queued still running its handler.
TEST(RepeatingTimer, CancelStopsQueuedAndFutureRuns) {
    TimerHarness h;
    RepeatingTimer timer(
        h.queue, 100.0, [&] { h.record(); }, false, h.clock);
    auto release = h.blockQueue();
    h.clock.advanceMs(100.0);  // a run is queued behind the blocked task
    timer.cancel();
    release->set_value();
    h.clock.advanceMs(1000.0);
    EXPECT_TRUE(h.drained().empty());
}

// cancel() from inside the handler deadlocking, or the handler running again afterwards.
TEST(RepeatingTimer, CancelFromInsideTheHandler) {
    TimerHarness h;
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(
        h.queue, 100.0,
        [&] {
            h.record();
            timer->cancel();
        },
        false, h.clock);
    h.clock.advanceMs(500.0);
    EXPECT_EQ(h.drained().size(), 1u);
}

// The real scheduler: a short timer on the monotonic clock fires and can be cancelled.
TEST(RepeatingTimer, SystemSchedulerFires) {
    SerialQueue queue("test.real");
    std::promise<void> fired;
    std::atomic<int> runs{0};
    RepeatingTimer timer(queue, 5.0, [&] {
        if (++runs == 3) fired.set_value();
    });
    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    timer.cancel();
    int atCancel = runs.load();
    queue.sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    queue.sync([] {});
    EXPECT_EQ(runs.load(), atCancel);
}

// A queue that keeps its timers' deadlines itself: one asked for while its worker sleeps until a
// later one waiting for that later one, a stream of tasks starving a timer that fell due, or a
// restarted timer running at its old deadline.
TEST(RepeatingTimer, SystemSchedulerOnTheQueueWakesForTheSoonestAndBetweenTasks) {
    SerialQueue queue("test.deadlines");
    std::atomic<int> slowRuns{0};
    RepeatingTimer slow(queue, 60000.0, [&] { ++slowRuns; });
    queue.sync([] {});  // the worker now sleeps until the slow timer's deadline
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> first, third;
    std::atomic<int> runs{0};
    RepeatingTimer fast(queue, 20.0, [&] {
        if (++runs == 1) first.set_value();
        if (runs == 3) third.set_value();
    });
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Tasks that each queue the next keep the worker busy past the fast timer's deadlines.
    std::atomic<bool> busy{true};
    std::function<void()> spin = [&] {
        if (busy) queue.async(spin);
    };
    queue.async(spin);
    ASSERT_EQ(third.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    busy = false;
    queue.sync([] {});
    EXPECT_EQ(slowRuns.load(), 0);

    // Restarted every 5 ms, a 50 ms timer never falls due.
    std::atomic<int> restartedRuns{0};
    RepeatingTimer restarted(queue, 50.0, [&] { ++restartedRuns; });
    for (int i = 0; i < 30; ++i) {
        queue.sync([&] { restarted.restart(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(restartedRuns.load(), 0);
}

// The global queue's delayed run never happening, or happening early.
TEST(GlobalQueue, RunsAfterTheDelay) {
    std::promise<double> ran;
    auto start = std::chrono::steady_clock::now();
    runOnGlobalQueueAfter(50.0, [&] {
        ran.set_value(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_GE(f.get(), 49.0);
}

}  // namespace
}  // namespace tern
