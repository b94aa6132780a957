// Event output: every answer of the recorder is one JSON line on standard output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace tern {

class SerialQueue;

using Json = nlohmann::json;

// Writes {"event": name, ...payload} as one compact, key-sorted line with "/" escaped. A value
// without a JSON form is replaced, never the event dropped: text that is not UTF-8 keeps its
// valid parts with U+FFFD for the rest, a non-finite number becomes null.
// Returns at once: the line goes out in order on a writer of its own, so a parent that stops
// reading never holds up a cut. Returns false when the line was dropped, which only happens to
// "level" events while the parent is not reading. Safe from any thread.
bool emit(const std::string& name, Json payload = Json::object());
void emitError(const std::string& code, const std::string& message);
// {"event":"audio","stream":...,"atMs":...,"pcm":...}, with "droppedMs" when not 0: the same line
// as `emit` would write, built without parsing the samples' text. Dropped (false) while
// EVENT_AUDIO_BACKLOG audio lines wait for the parent. `pcmBase64` is base64 text.
bool emitAudio(const std::string& stream, double atMs, int64_t droppedMs,
               const std::string& pcmBase64);
// A failure that ends the process or refuses a start: the "error" event, and one line
// "tern-recorder: CODE: MESSAGE" on standard error for whoever reads the parent's log.
void reportFailure(const std::string& code, const std::string& message);
// A line for a person reading standard error ("tern-recorder: TEXT"), such as the progress of a
// long command-line task; dropped like the error lines while nobody reads.
void logLine(const std::string& text);
// The command-line modes that end with an exit status: every "error" event also goes to
// standard error as `reportFailure` writes it.
void echoErrorsToStderr();

// Waits until every event and standard-error line emitted so far is written (or the output is
// gone); the process calls it before it ends with _exit.
void flushEvents();
// Waits while the events not yet read by the parent exceed EVENT_BACKLOG_HOLD_BYTES, so that a
// parent that sends commands but never reads cannot make us hold unbounded output.
void waitForEventRoom();

// The line `emit` writes, without its line feed.
std::string eventLine(const std::string& name, Json payload);

// Text that can go out in an event or a manifest: each byte that does not start a valid UTF-8
// sequence becomes U+FFFD. Names from the audio server pass through it, so that a process name
// never makes a line or a manifest disappear.
std::string displayText(const std::string& text);

// Compact or indented JSON text with sorted keys, non-ASCII as UTF-8, values without a JSON
// form replaced as `emit` does. `indent` < 0 gives the compact form.
std::string jsonText(const Json& value, int indent = -1);

// Tests route events here, synchronously, instead of standard output; an empty function
// restores stdout.
void setEventSinkForTesting(std::function<void(const std::string& line)> sink);

// Whole lines to one descriptor, written on a queue of their own in the order given. A full
// pipe (blocking or not) only holds up that queue: a non-blocking descriptor is polled for
// room, and a line is always continued where the last write stopped, never split by another.
class LineOutput {
  public:
    explicit LineOutput(int fd, const std::string& label = "tern-recorder.stdout");
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Which lines may be dropped while the reader is away, each kind with its own bound.
    enum class Kind { Kept, Level, Audio };
    // Queues `line`, which ends with its LF. A droppable line is dropped instead when
    // EVENT_DROPPABLE_BACKLOG level lines (EVENT_AUDIO_BACKLOG audio lines) of its kind already
    // wait: their memory stays bounded while the reader is away. False when dropped, or when
    // the output is gone.
    bool push(std::string line, Kind kind);
    bool push(std::string line, bool droppable) {
        return push(std::move(line), droppable ? Kind::Level : Kind::Kept);
    }
    // Waits until every line pushed so far is written or the output is gone.
    void flush();
    // The same for at most `seconds`; false when lines were still waiting then.
    bool flushWithin(double seconds);
    // Waits while more than `bytes` wait to be written and the output still works.
    void waitBelow(size_t bytes);

  private:
    struct Line {
        std::string text;
        Kind kind = Kind::Kept;
    };
    void drain();  // on queue_
    // With mutex_ held and nothing pending: writes what of `line` the descriptor takes now
    // without blocking; how many bytes (0: all is left to the queue).
    size_t writeAtOnce(const std::string& line);
    bool writeWhole(const std::string& text);

    const int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Line> pending_;            // mutex_; the line being written stays at the front
    size_t pendingBytes_ = 0;             // mutex_
    size_t pendingLevels_ = 0;            // mutex_
    size_t pendingAudio_ = 0;             // mutex_
    bool draining_ = false;               // mutex_; a drain task is queued or running
    bool gone_ = false;                   // mutex_; the descriptor failed, lines are discarded
    std::unique_ptr<SerialQueue> queue_;  // last: its task is done before the fields go
};

}  // namespace tern
