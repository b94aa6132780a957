// The once-a-second watch of the processes that hold the microphone, reported on every change.
#pragma once

#include <memory>

#include "platform/audio_hal.h"
#include "platform/dispatch.h"

namespace tern {

class Watcher {
  public:
    explicit Watcher(AudioHal& hal, TimerScheduler& scheduler = systemTimerScheduler());
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // true turns watching on (again, with a fresh report at once); false turns it off.
    // Called on one thread at a time (the command queue).
    void set(bool on);

    struct State;

  private:
    struct Run;
    std::shared_ptr<State> state_;
    TimerScheduler& scheduler_;
    std::unique_ptr<Run> run_;  // command queue
};

}  // namespace tern
