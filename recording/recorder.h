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
#include "capture/mic_capture.h"
#include "platform/audio_platform.h"
#include "platform/dispatch.h"
#include "platform/private_file.h"
#include "recording/cut_sequencer.h"

namespace tern {

class StreamWriter;

// Throws std::runtime_error naming the reason when `dir` already holds a recording (its
// manifest, a segment file or a spool); a new or empty one passes.
void refuseUsedDirectory(const Directory& dir);

class Recorder {
  public:
    // Sets the recording up and starts it; with `echoCancel` each microphone segment loses the
    // echo of the call segment of its cut before its levels, gain and encoding; with `live` both
    // streams' samples also go out as "audio" events as they arrive; `ignored` names
    // the start arguments the caller did not use, for "started". On return the captures run,
    // "started" has been emitted and the timers are scheduled. Throws std::exception whose
    // what() is the description the caller reports, after removing every file it wrote, so the
    // same directory can be used again at once. `timers` and `clock` (monotonic milliseconds)
    // are replaced only by tests. `mic` names the source to record, or none: without a
    // microphone there is no "mic" writer, capture or spool, and a source named that does not
    // exist refuses the start.
    Recorder(std::filesystem::path dir, double segmentSeconds, std::string tapMode, AppList apps,
             std::optional<double> offsetMs, std::optional<double> offsetMeasuredAtMs,
             bool echoCancel, bool live, std::vector<std::string> ignored, AudioPlatform& platform,
             TimerScheduler& timers = systemTimerScheduler(),
             std::function<double()> clock = nullptr, MicChoice mic = {});
    // Releases the fields only; a recording that was not stopped loses its unfinished segment.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    const std::filesystem::path& dir() const;
    double segmentSeconds() const;
    // None when the recording has no microphone.
    const std::unique_ptr<StreamWriter>& mic() const;
    const std::unique_ptr<StreamWriter>& call() const;

    // Cuts both streams now and returns once the segments are encoded, listed and announced.
    // The recording goes on. Not from the control queue.
    void cutNow();
    // The same without waiting: the cut is taken at once and `listed` runs on the control queue
    // once its segments are listed and announced (before "stopped", should a stop come first).
    void cutNow(std::function<void()> listed);
    // Seals both streams at the moment it is called, so nothing captured later reaches a file,
    // then stops the timers and captures, makes the final cut, completes the manifest and emits
    // "stopped" once every segment is listed. Not from the control queue; later calls do
    // nothing.
    void stop(const std::string& reason);
    // Pauses at the moment it is called: both streams are cut there, and nothing captured later
    // is taken in until `resume`. The pause is in the manifest and "paused" is emitted when it
    // returns; the cut's segments are listed after, as at any cut. False, without an event,
    // when already paused or stopped. Not from the control queue; one caller thread with
    // `resume` and `stop`.
    bool pause();
    // Takes samples in again from the moment it is called, starts the segment cadence afresh
    // and emits "resumed". False, without an event, when not paused or stopped.
    bool resume();
    // Returns once the work already queued on the control queue has run (timer runs that a
    // test's scheduler fired, for one) and the cuts it made are listed. Not from the control
    // queue.
    void drain();

    struct State;

  private:
    void scheduleTimers();
    std::unique_ptr<RepeatingTimer> segmentTimer();
    // Waits until every cut handed to the encoders so far is listed.
    void waitListed();
    // Waits, briefly, for the samples captured up to `atMs` that are still on their way.
    void awaitCapturedUpTo(double atMs);

    // Declared first so that they go last: the timers and the state lean on them.
    std::unique_ptr<SerialQueue> control_;
    std::unique_ptr<SerialQueue> callEncoder_;
    std::unique_ptr<SerialQueue> micEncoder_;
    std::shared_ptr<State> state_;  // fields the timers change live on control_
    TimerScheduler& timers_;
    std::unique_ptr<RepeatingTimer> segmentTimer_;
    std::unique_ptr<RepeatingTimer> tickTimer_;  // the meter and the supervision
    bool stopCalled_ = false;                    // caller's thread
    bool paused_ = false;                        // caller's thread
};

}  // namespace tern
