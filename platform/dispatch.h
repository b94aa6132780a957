// Serial queues, repeating timers and the global queue: the only way work crosses threads here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tern {

using Task = std::function<void()>;

class SystemTimerScheduler;

// The thread name of a queue: the label with the common "tern-recorder." prefix shortened to
// "tern.", cut to the 15 bytes a thread name holds, so that top -H and perf tell the queues
// apart ("tern.commands", "tern.control", "tern.call").
std::string threadNameFor(const std::string& label);

// Time base of timers. The real one reads the monotonic clock, and the queue a timer runs on
// sleeps until its deadline; tests use a manual one and move time by hand.
class TimerScheduler {
  public:
    virtual ~TimerScheduler() = default;
    virtual double nowMs() = 0;

    struct Entry;
    // A timer asks to be woken at the given time, replacing its earlier request.
    virtual void wakeAt(const std::shared_ptr<Entry>& entry, double atMs) = 0;

  protected:
    // Schedulers call this once `nowMs` has reached the time the entry asked for.
    static void fire(const std::shared_ptr<Entry>& entry, double nowMs);
};

// A serial queue is one worker thread that runs tasks one at a time in submission order.
// `async` only takes the queue's own lock for the push, never a lock that a running task
// holds, so capture threads can hand work over without waiting for the task in progress.
class SerialQueue {
  public:
    // A background queue's thread yields the processor to everything else on the machine that
    // wants it (a nice value of BACKGROUND_NICE): the work it does at a cut can wait a moment,
    // the call applications' audio cannot.
    enum class Priority { normal, background };
    static constexpr int BACKGROUND_NICE = 10;

    explicit SerialQueue(std::string label, Priority priority = Priority::normal);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(Task task);
    // Runs the task on the queue and waits for it; calling it from the queue's own thread
    // would wait for itself and is a programming error.
    void sync(const Task& task);
    // True when the caller runs on this queue's worker thread.
    bool isCurrent() const;

  private:
    friend class SystemTimerScheduler;
    // The real scheduler's deadlines of the timers that run on this queue, which its worker
    // keeps.
    void wakeAt(const std::shared_ptr<TimerScheduler::Entry>& entry, double atMs);
    void forget(const std::shared_ptr<TimerScheduler::Entry>& entry);

    struct State;
    static void run(std::shared_ptr<State> state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

// The process-wide scheduler on the monotonic clock.
TimerScheduler& systemTimerScheduler();

// A repeating timer: fixed cadence from its start, zero leeway. The handler runs on the
// target queue; periods missed while the queue was busy are merged into one run. Once
// `cancel` returns (called from outside the handler) the handler never runs again.
class RepeatingTimer {
  public:
    // A cadence on the scheduler's grid of its period (whole multiples of it on the scheduler's
    // clock) instead of from the start: timers whose periods divide one another then fall due
    // together and the scheduler wakes once for all of them. The first run is the first grid
    // point at least `firstAfterMs` from now.
    struct OnGrid {
        double firstAfterMs = 0.0;
    };

    RepeatingTimer(SerialQueue& queue, double periodMs, Task handler, bool fireAtOnce = false,
                   TimerScheduler& scheduler = systemTimerScheduler());
    RepeatingTimer(SerialQueue& queue, double periodMs, OnGrid grid, Task handler,
                   TimerScheduler& scheduler = systemTimerScheduler());
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();
    // Starts the cadence afresh: the next run is one period from now. Work that already did what
    // the timer is for calls it, so that the timer only runs when nothing else did; moving a
    // deadline later never wakes the scheduler.
    void restart();

  private:
    void start(Task handler, double periodMs, double dueMs);

    std::shared_ptr<TimerScheduler::Entry> entry_;
};

// Runs the task on the global queue once `delayMs` have passed.
void runOnGlobalQueueAfter(double delayMs, Task task);

}  // namespace tern
