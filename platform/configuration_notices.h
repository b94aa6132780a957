// The observers of an input service's configuration changes and the queue their notices run on,
// shared by the backends: notices off the audio threads, one pending at a time, and a removal
// that waits for a notice already running.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace tern {

class ConfigurationNotices {
  public:
    using Token = uint64_t;

    explicit ConfigurationNotices(std::string queueLabel) : queue_(std::move(queueLabel)) {}

    Token add(std::function<void()> changed);
    // Once it returns, that observer is not running and does not run again (unless called from
    // a notice, which is already running).
    void remove(Token token);
    // Every observer at once, as `remove` does each (an owner that goes away).
    void clear();
    // Any thread, without waiting: every observer runs once on the queue; notices that come
    // while one is pending merge into it.
    void notify();

  private:
    SerialQueue queue_;
    Mutex mutex_;
    std::map<Token, std::function<void()>> observers_ GUARDED_BY(mutex_);
    Token next_ GUARDED_BY(mutex_) = 1;
    std::atomic<bool> pending_{false};
};

}  // namespace tern
