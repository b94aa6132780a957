// Reads one command line, checks its arguments and carries it out; owns the current recording.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/events.h"
#include "capture/audio_proc.h"
#include "capture/mic_capture.h"

namespace tern {

class PermissionService;
class TestAudioControl;

// The "start" arguments after their checks, defaults and clamps.
struct StartArgs {
    std::filesystem::path dir;
    double segmentSeconds = 300.0;
    std::string tapMode = "mic_holder";
    AppList apps;
    std::optional<double> offsetMs;
    std::optional<double> offsetMeasuredAtMs;
    bool echoCancel = false;
    bool live = false;
    MicChoice mic;
    // Optional arguments that were given but not used (a wrong type or an unknown value), in
    // the order they are read.
    std::vector<std::string> ignored;
};

// A "start" argument whose form refuses the command; what() names the argument.
class BadStartArgument : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Optional arguments of "start": a wrong type or unknown value selects the default and is listed
// in `ignored`, except a malformed "apps" (not a list of texts, or no usable identifier in
// it), a "mic" that is neither a boolean nor a node name, and echo removal without a
// microphone, which throw BadStartArgument.
StartArgs readStartOptions(const Json& command, std::filesystem::path dir);

// Length in user-perceived characters (extended grapheme clusters) of UTF-8 text.
size_t graphemeCount(const std::string& text);

// What the dispatcher drives; the real ones are the recorder, the watch and the audio platform.
class CommandTargets {
  public:
    class Recording {
      public:
        virtual ~Recording() = default;
        // Cuts at once and calls `listed` from another thread once the cut is listed.
        virtual void cutNow(std::function<void()> listed) = 0;
        virtual void stop(const std::string& reason) = 0;
        // Each emits its answer ("paused", "resumed"); false, without an event, when already
        // paused (pause) or not paused (resume).
        virtual bool pause() = 0;
        virtual bool resume() = 0;
    };

    virtual ~CommandTargets() = default;
    virtual PermissionService& permissions() = 0;
    // A running recording; throws std::exception with the description of the failure.
    virtual std::unique_ptr<Recording> startRecording(const StartArgs& args) = 0;
    virtual void setWatch(bool on) = 0;
    virtual void requestSystemAudio() = 0;
    // Ends the process with status 0; does not return.
    [[noreturn]] virtual void exitProcess() = 0;
};

// Runs on the command queue only, one call at a time.
class CommandDispatch {
  public:
    // `test`: the test backend's control, which makes "test" a command; null otherwise.
    explicit CommandDispatch(CommandTargets& targets, TestAudioControl* test = nullptr)
        : targets_(targets), test_(test) {}

    void handle(const std::string& line);
    // End of input: stops a recording with "stdin_closed" (the caller then exits).
    void endOfInput();
    // A termination signal: stops a recording with "signal" (the caller then exits).
    void terminationSignal();
    // Before the machine sleeps: cuts the current segments, if a recording exists, and calls
    // `listed` once they are listed (at once without a recording). Does not wait, so a stop
    // that comes meanwhile is not held up.
    void beforeSleep(std::function<void()> listed);

  private:
    void start(const Json& command);
    void stopRecording(const std::string& reason);
    void pauseOrResume(bool pause);

    CommandTargets& targets_;
    TestAudioControl* const test_;
    std::unique_ptr<CommandTargets::Recording> recorder_;  // command queue
};

}  // namespace tern
