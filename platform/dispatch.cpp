// Serial queues on one worker thread each; timers driven by a scheduler thread.
#include "platform/dispatch.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cassert>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "platform/thread_annotations.h"

namespace tern {

std::string threadNameFor(const std::string& label) {
    constexpr std::string_view kLongPrefix = "tern-recorder.";
    constexpr size_t kMaxThreadName = 15;
    std::string name = label;
    if (std::string_view(label).substr(0, kLongPrefix.size()) == kLongPrefix) {
        name = "tern." + label.substr(kLongPrefix.size());
    }
    return name.substr(0, kMaxThreadName);
}

// A timer's state, shared by the timer, its scheduler and the runs queued for it. The fields
// without a capability are set at construction and read-only afterwards.
struct TimerScheduler::Entry {
    Mutex mutex;
    std::condition_variable idle;
    SerialQueue* queue = nullptr;
    TimerScheduler* scheduler = nullptr;
    double periodMs = 0.0;
    double dueMs GUARDED_BY(mutex) = 0.0;  // next deadline on the fixed cadence
    Task handler;
    bool cancelled GUARDED_BY(mutex) = false;
    bool pending GUARDED_BY(mutex) = false;  // a run is queued and has not started
    bool running GUARDED_BY(mutex) = false;  // the handler runs now

    // Called by the scheduler once `nowMs` has reached dueMs.
    static void fire(const std::shared_ptr<Entry>& entry, double nowMs);
    static void runOnQueue(const std::shared_ptr<Entry>& entry);
};

namespace {

double steadyNowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::time_point steadyAt(double atMs) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double, std::milli>(atMs)));
}

}  // namespace

// The queue's worker also keeps the deadlines of the real timers that run on it: it sleeps
// until the earliest one when it has no task, so that a timer's run wakes one thread, not a
// timer thread and then the queue's.
struct SerialQueue::State {
    Mutex mutex;
    std::condition_variable wake;
    std::deque<Task> tasks GUARDED_BY(mutex);
    bool stopping GUARDED_BY(mutex) = false;
    std::map<std::shared_ptr<TimerScheduler::Entry>, double> due GUARDED_BY(mutex);
    // The deadline the worker sleeps until; -INFINITY while it is awake and will look again.
    double sleepsUntil GUARDED_BY(mutex) = -INFINITY;
    std::thread::id workerId;  // set before any task is queued, then read-only
};

SerialQueue::SerialQueue(std::string label, Priority priority)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    try {
        worker_ = std::thread([state = state_, priority] {
            // On Linux a nice value belongs to the thread; a refusal leaves it as it was.
            if (priority == Priority::background)
                (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BACKGROUND_NICE);
            run(state);
        });
    } catch (const std::system_error& e) {
        // Out of memory or of threads: the caller reports it as its own failure.
        throw std::runtime_error("cannot start the thread " + label_ + ": " + e.what());
    }
    state_->workerId = worker_.get_id();
    pthread_setname_np(worker_.native_handle(), threadNameFor(label_).c_str());
}

SerialQueue::~SerialQueue() {
    {
        MutexLock lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // The last owner may let go from inside one of the queue's own tasks: the worker then
    // finishes on its own, holding the state alive.
    if (std::this_thread::get_id() == worker_.get_id()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::run(std::shared_ptr<State> state) {
    for (;;) {
        Task task;
        std::vector<std::shared_ptr<TimerScheduler::Entry>> dueNow;
        double now = 0.0;
        {
            MutexLock lock(state->mutex);
            for (;;) {
                // Timers fall due between tasks too, so a busy queue does not starve them.
                now = state->due.empty() ? 0.0 : steadyNowMs();
                double earliest = INFINITY;
                for (auto it = state->due.begin(); it != state->due.end();) {
                    if (it->second <= now) {
                        dueNow.push_back(it->first);
                        it = state->due.erase(it);
                    } else {
                        earliest = std::min(earliest, it->second);
                        ++it;
                    }
                }
                if (!dueNow.empty() || !state->tasks.empty()) break;
                if (state->stopping) return;  // stopping and drained
                state->sleepsUntil = earliest;
                if (earliest == INFINITY) {
                    lock.wait(state->wake);
                } else {
                    lock.waitUntil(state->wake, steadyAt(earliest));
                }
                state->sleepsUntil = -INFINITY;
            }
            if (dueNow.empty()) {
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
        }
        if (!dueNow.empty()) {
            // Firing queues each run onto this queue and asks for the next deadline: outside
            // the lock.
            for (const auto& entry : dueNow)
                TimerScheduler::Entry::fire(entry, now);
            continue;
        }
        try {
            task();
        } catch (...) {
            // An asynchronous task has nobody to report to; the queue goes on.
        }
    }
}

void SerialQueue::wakeAt(const std::shared_ptr<TimerScheduler::Entry>& entry, double atMs) {
    bool sooner = false;
    {
        MutexLock lock(state_->mutex);
        state_->due[entry] = atMs;
        sooner = atMs < state_->sleepsUntil;
    }
    // A later deadline waits for the wake-up already asked for, which looks again.
    if (sooner) state_->wake.notify_one();
}

void SerialQueue::forget(const std::shared_ptr<TimerScheduler::Entry>& entry) {
    MutexLock lock(state_->mutex);
    state_->due.erase(entry);
}

void SerialQueue::async(Task task) {
    {
        MutexLock lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void SerialQueue::sync(const Task& task) {
    assert(!isCurrent() && "sync onto the queue's own thread would wait for itself");
    struct Done {
        Mutex mutex;
        std::condition_variable cv;
        bool done GUARDED_BY(mutex) = false;
        std::exception_ptr error;  // written by the task before `done`, read after it
    } d;
    async([&] {
        try {
            task();
        } catch (...) {
            d.error = std::current_exception();
        }
        MutexLock lock(d.mutex);
        d.done = true;
        d.cv.notify_one();
    });
    {
        MutexLock lock(d.mutex);
        while (!d.done)
            lock.wait(d.cv);
    }
    if (d.error) std::rethrow_exception(d.error);
}

bool SerialQueue::isCurrent() const {
    return std::this_thread::get_id() == state_->workerId;
}

// ---------------------------------------------------------------------------------------------

void TimerScheduler::Entry::fire(const std::shared_ptr<Entry>& entry, double nowMs) {
    double next = 0.0;
    bool post = false;
    {
        MutexLock lock(entry->mutex);
        if (entry->cancelled) return;
        // Missed periods collapse: the next deadline is the first one on the cadence after now.
        double behind = nowMs - entry->dueMs;
        double steps = behind >= 0 ? std::floor(behind / entry->periodMs) + 1.0 : 1.0;
        entry->dueMs += steps * entry->periodMs;
        next = entry->dueMs;
        post = !entry->pending;
        entry->pending = true;
    }
    if (post) entry->queue->async([entry] { runOnQueue(entry); });
    entry->scheduler->wakeAt(entry, next);
}

void TimerScheduler::Entry::runOnQueue(const std::shared_ptr<Entry>& entry) {
    {
        MutexLock lock(entry->mutex);
        entry->pending = false;
        if (entry->cancelled) return;
        entry->running = true;
    }
    // A handler that throws has ended its run all the same: a cancel waiting for it returns, and
    // the queue goes on as it does after any task that throws.
    try {
        entry->handler();
    } catch (...) {
    }
    MutexLock lock(entry->mutex);
    entry->running = false;
    entry->idle.notify_all();
}

void TimerScheduler::fire(const std::shared_ptr<Entry>& entry, double nowMs) {
    Entry::fire(entry, nowMs);
}

// Real timers on the steady clock: each queue's worker keeps the deadlines of its repeating
// timers; one thread waits for the one-shot tasks.
class SystemTimerScheduler final : public TimerScheduler {
  public:
    SystemTimerScheduler() : thread_([this] { loop(); }) {
        pthread_setname_np(thread_.native_handle(), "tern-timers");
        thread_.detach();  // lives as long as the process
    }

    double nowMs() override { return steadyNowMs(); }

    // A repeating timer's deadline is kept by the queue it runs on.
    void wakeAt(const std::shared_ptr<Entry>& entry, double atMs) override {
        entry->queue->wakeAt(entry, atMs);
    }

    void forget(const std::shared_ptr<Entry>& entry) { entry->queue->forget(entry); }

    void runAfter(double delayMs, SerialQueue& queue, Task task) {
        bool sooner = false;
        {
            MutexLock lock(mutex_);
            const double atMs = nowMs() + delayMs;
            oneShots_.emplace(atMs, std::make_pair(&queue, std::move(task)));
            sooner = atMs < sleepsUntil_;
        }
        if (sooner) wake_.notify_one();
    }

  private:
    void loop() {
        MutexLock lock(mutex_);
        for (;;) {
            double now = nowMs();
            double earliest = INFINITY;
            std::vector<std::pair<SerialQueue*, Task>> shots;
            while (!oneShots_.empty() && oneShots_.begin()->first <= now) {
                shots.push_back(std::move(oneShots_.begin()->second));
                oneShots_.erase(oneShots_.begin());
            }
            if (!oneShots_.empty()) earliest = std::min(earliest, oneShots_.begin()->first);
            if (!shots.empty()) {
                // Outside the lock: a queue takes its own.
                mutex_.unlock();
                for (auto& [queue, task] : shots)
                    queue->async(std::move(task));
                mutex_.lock();
                continue;
            }
            sleepsUntil_ = earliest;
            if (earliest == INFINITY) {
                lock.wait(wake_);
            } else {
                lock.waitUntil(wake_, steadyAt(earliest));
            }
            sleepsUntil_ = -INFINITY;
        }
    }

    Mutex mutex_;
    std::condition_variable wake_;
    std::multimap<double, std::pair<SerialQueue*, Task>> oneShots_ GUARDED_BY(mutex_);
    // The deadline the loop sleeps until; -INFINITY while it is awake and will look again.
    double sleepsUntil_ GUARDED_BY(mutex_) = -INFINITY;
    std::thread thread_;
};

namespace {

SystemTimerScheduler& systemScheduler() {
    // Never destroyed: timers and delayed tasks may still run while the process exits.
    static auto* scheduler = new SystemTimerScheduler();  // NOLINT(cppcoreguidelines-owning-memory)
    return *scheduler;
}

}  // namespace

TimerScheduler& systemTimerScheduler() {
    return systemScheduler();
}

RepeatingTimer::RepeatingTimer(SerialQueue& queue, double periodMs, Task handler, bool fireAtOnce,
                               TimerScheduler& scheduler)
    : entry_(std::make_shared<TimerScheduler::Entry>()) {
    entry_->queue = &queue;
    entry_->scheduler = &scheduler;
    const double now = scheduler.nowMs();
    start(std::move(handler), periodMs, fireAtOnce ? now : now + periodMs);
}

RepeatingTimer::RepeatingTimer(SerialQueue& queue, double periodMs, OnGrid grid, Task handler,
                               TimerScheduler& scheduler)
    : entry_(std::make_shared<TimerScheduler::Entry>()) {
    entry_->queue = &queue;
    entry_->scheduler = &scheduler;
    start(std::move(handler), periodMs,
          std::ceil((scheduler.nowMs() + grid.firstAfterMs) / periodMs) * periodMs);
}

void RepeatingTimer::start(Task handler, double periodMs, double dueMs) {
    assert(periodMs > 0);
    entry_->periodMs = periodMs;
    entry_->handler = std::move(handler);
    {
        MutexLock lock(entry_->mutex);
        entry_->dueMs = dueMs;
    }
    entry_->scheduler->wakeAt(entry_, dueMs);
}

void RepeatingTimer::restart() {
    // The clock is read outside the entry's lock: a scheduler takes its own lock to read it.
    const double due = entry_->scheduler->nowMs() + entry_->periodMs;
    {
        MutexLock lock(entry_->mutex);
        if (entry_->cancelled) return;
        entry_->dueMs = due;
    }
    entry_->scheduler->wakeAt(entry_, due);
}

RepeatingTimer::~RepeatingTimer() {
    cancel();
}

void RepeatingTimer::cancel() {
    MutexLock lock(entry_->mutex);
    if (!entry_->cancelled) {
        entry_->cancelled = true;
        if (entry_->scheduler == &systemTimerScheduler()) systemScheduler().forget(entry_);
    }
    // From outside the handler, wait for a run in progress so that nothing runs after return.
    if (!entry_->queue->isCurrent()) {
        while (entry_->running)
            lock.wait(entry_->idle);
    }
}

void runOnGlobalQueueAfter(double delayMs, Task task) {
    static auto* global = new SerialQueue("tern-recorder.global");  // NOLINT: process lifetime
    systemScheduler().runAfter(delayMs, *global, std::move(task));
}

}  // namespace tern
