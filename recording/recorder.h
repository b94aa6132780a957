// One recording from "start" to its stop: two stream writers, the microphone, the call tap, the
// manifest, and the timers that cut segments, follow the call and report levels.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/audio_proc.h"
#include "platform/audio_platform.h"
#include "platform/dispatch.h"
#include "platform/private_file.h"

namespace tern {

class StreamWriter;

// Throws std::runtime_error naming the reason when `dir` already holds a recording (its
// manifest, a segment file or a spool); a new or empty one passes.
void refuseUsedDirectory(const Directory& dir);

// A microphone segment counts as quiet when the call segment of the same cut carried speech
// and the microphone heard next to nothing; both levels are linear and taken before gain.
bool micQuiet(float callLevel, float micLevel);

class Recorder {
  public:
    // Sets the recording up and starts it; with `echoCancel` each microphone segment loses the
    // echo of the call segment of its cut before its levels, gain and encoding; `ignored` names
    // the start arguments the caller did not use, for "started". On return the captures run,
    // "started" has been emitted and the timers are scheduled. Throws std::exception whose
    // what() is the description the caller reports, after removing every file it wrote, so the
    // same directory can be used again at once. `timers` and `clock` (monotonic milliseconds)
    // are replaced only by tests.
    Recorder(std::filesystem::path dir, double segmentSeconds, std::string tapMode, AppList apps,
             std::optional<double> offsetMs, std::optional<double> offsetMeasuredAtMs,
             bool echoCancel, std::vector<std::string> ignored, AudioPlatform& platform,
             TimerScheduler& timers = systemTimerScheduler(),
             std::function<double()> clock = nullptr);
    // Releases the fields only; a recording that was not stopped loses its unfinished segment.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const std::filesystem::path& dir() const;
    double segmentSeconds() const;
    const std::shared_ptr<StreamWriter>& mic() const;
    const std::shared_ptr<StreamWriter>& call() const;

    // Cuts both streams now and returns once the segments are encoded, listed and announced.
    // The recording goes on. Not from the control queue.
    void cutNow();
    // Stops the timers and captures, makes the final cut, completes the manifest and emits
    // "stopped". Not from the control queue; later calls do nothing.
    void stop(const std::string& reason);
    // Returns once the work already queued on the control queue has run (timer runs that a
    // test's scheduler fired, for one). Not from the control queue.
    void drain();

    struct State;

  private:
    void scheduleTimers();

    // Declared first so that it goes last: the timers and the state lean on it.
    std::unique_ptr<SerialQueue> control_;
    std::shared_ptr<State> state_;  // fields the timers change live on control_
    TimerScheduler& timers_;
    std::unique_ptr<RepeatingTimer> segmentTimer_;
    std::unique_ptr<RepeatingTimer> secondTimer_;
    std::unique_ptr<RepeatingTimer> meterTimer_;
    bool stopCalled_ = false;  // caller's thread
};

}  // namespace tern
