// A timer scheduler whose time moves only when a test says so.
#pragma once

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch.h"

namespace tern::testing {

class ManualTimerScheduler final : public TimerScheduler {
  public:
    explicit ManualTimerScheduler(double startMs = 1000.0) : now_(startMs) {}

    double nowMs() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void wakeAt(const std::shared_ptr<Entry>& entry, double atMs) override {
        std::lock_guard lock(mutex_);
        due_[entry] = atMs;
    }

    // Moves time forward, firing every deadline on the way in time order. Fired runs are only
    // queued: sync on the timer's queue to wait for them.
    void advanceMs(double deltaMs) {
        double target;
        {
            std::lock_guard lock(mutex_);
            target = now_ + deltaMs;
        }
        for (;;) {
            std::shared_ptr<Entry> next;
            double at = std::numeric_limits<double>::infinity();
            {
                std::lock_guard lock(mutex_);
                for (const auto& [entry, due] : due_) {
                    if (due <= target && due < at) {
                        at = due;
                        next = entry;
                    }
                }
                if (!next) {
                    now_ = target;
                    return;
                }
                due_.erase(next);
                // Overdue deadlines (after a jump) fire at the current time.
                at = std::max(at, now_);
                now_ = at;
            }
            fire(next, at);
        }
    }

    // Sets time without firing anything (a machine that slept, a queue that stalled).
    void jumpToMs(double ms) {
        std::lock_guard lock(mutex_);
        now_ = ms;
    }

  private:
    std::mutex mutex_;
    double now_;                                    // guarded by mutex_
    std::map<std::shared_ptr<Entry>, double> due_;  // guarded by mutex_
};

}  // namespace tern::testing
