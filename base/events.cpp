// Serialises events and hands each line to the standard output's writer queue.
#include "base/events.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/constants.h"
#include "platform/dispatch.h"
#include "platform/utf8.h"

namespace tern {

namespace {

std::mutex sinkLock;                               // held for the call of the test sink
std::function<void(const std::string&)> testSink;  // guarded by sinkLock

// Every text made valid UTF-8, keys included; numbers are left to the writer, which turns a
// non-finite one into null.
Json withValidText(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return validUtf8(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& item : value)
                out.push_back(withValidText(item));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (const auto& [key, item] : value.items())
                out[validUtf8(key)] = withValidText(item);
            return out;
        }
        default:
            return value;
    }
}

// "/" only occurs inside strings in JSON text, so escaping every one of them is exact.
std::string escapeSlashes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

LineOutput& standardOutput() {
    // Lives until the process ends: events may be emitted from any thread up to _exit.
    static LineOutput output(STDOUT_FILENO);
    return output;
}

// Standard error is a log nobody may read: its lines are written on a queue of their own and
// dropped once EVENT_DROPPABLE_BACKLOG wait, so a full pipe never holds up a command or a cut.
LineOutput& standardError() {
    static LineOutput output(STDERR_FILENO, "tern-recorder.stderr");
    return output;
}

std::atomic<bool> errorsToStderr{false};

void stderrLine(const std::string& text) {
    std::string line = "tern-recorder: " + displayText(text);
    // One line whatever the message holds.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    line.push_back('\n');
    standardError().push(std::move(line), true);
}

}  // namespace

std::string jsonText(const Json& value, int indent) {
    try {
        // Strict handling finds text that is not UTF-8; the common valid case is dumped once.
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return withValidText(value).dump(indent, ' ', false, Json::error_handler_t::replace);
    }
}

std::string eventLine(const std::string& name, Json payload) {
    if (!payload.is_object()) payload = Json::object();
    payload["event"] = name;
    return escapeSlashes(jsonText(payload));
}

bool emit(const std::string& name, Json payload) {
    std::string line = eventLine(name, std::move(payload));
    {
        std::lock_guard lock(sinkLock);
        if (testSink) {
            testSink(line);
            return true;
        }
    }
    line.push_back('\n');
    return standardOutput().push(
        std::move(line), name == "level" ? LineOutput::Kind::Level : LineOutput::Kind::Kept);
}

bool emitAudio(const std::string& stream, double atMs, int64_t droppedMs,
               const std::string& pcmBase64) {
    Json head{{"atMs", atMs}, {"stream", stream}};
    if (droppedMs != 0) head["droppedMs"] = droppedMs;
    std::string line = eventLine("audio", std::move(head));
    // Keys sorted: "pcm" goes right before "stream", the last member. Base64 text needs no
    // escape but its "/".
    const size_t at = line.rfind(",\"stream\":");
    std::string pcm = ",\"pcm\":\"";
    pcm.reserve(pcmBase64.size() + pcmBase64.size() / 32 + 16);
    for (char c : pcmBase64) {
        if (c == '/') pcm.push_back('\\');
        pcm.push_back(c);
    }
    pcm.push_back('"');
    line.insert(at, pcm);
    {
        std::lock_guard lock(sinkLock);
        if (testSink) {
            testSink(line);
            return true;
        }
    }
    line.push_back('\n');
    return standardOutput().push(std::move(line), LineOutput::Kind::Audio);
}

void emitError(const std::string& code, const std::string& message) {
    emit("error", Json{{"code", code}, {"message", message}});
    if (errorsToStderr.load(std::memory_order_relaxed)) stderrLine(code + ": " + message);
}

void reportFailure(const std::string& code, const std::string& message) {
    emit("error", Json{{"code", code}, {"message", message}});
    stderrLine(code + ": " + message);
}

void logLine(const std::string& text) {
    stderrLine(text);
}

void echoErrorsToStderr() {
    errorsToStderr.store(true, std::memory_order_relaxed);
}

std::string displayText(const std::string& text) {
    return validUtf8(text);
}

void flushEvents() {
    standardOutput().flush();
    // A log that nobody reads holds up the end of the process only briefly.
    standardError().flushWithin(1.0);
}

void waitForEventRoom() {
    standardOutput().waitBelow(EVENT_BACKLOG_HOLD_BYTES);
}

void setEventSinkForTesting(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(sinkLock);
    testSink = std::move(sink);
}

LineOutput::LineOutput(int fd, const std::string& label)
    : fd_(fd), queue_(std::make_unique<SerialQueue>(label)) {}

LineOutput::~LineOutput() {
    // The queue finishes its drain before the fields it uses go.
    queue_.reset();
}

bool LineOutput::push(std::string line, Kind kind) {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    // An idle output takes a short line at once from the caller's thread when the descriptor
    // has room for it, so that the writer's thread wakes only for a backlog; what it did not
    // take waits for the writer's thread like any line.
    if (pending_.empty()) {
        const size_t written = writeAtOnce(line);
        if (written == line.size()) return true;
        line.erase(0, written);
        if (written > 0) kind = Kind::Kept;  // a line begun must be ended
    }
    if (kind == Kind::Level) {
        if (pendingLevels_ >= EVENT_DROPPABLE_BACKLOG) return false;
        ++pendingLevels_;
    } else if (kind == Kind::Audio) {
        if (pendingAudio_ >= EVENT_AUDIO_BACKLOG) return false;
        ++pendingAudio_;
    }
    pendingBytes_ += line.size();
    pending_.push_back(Line{std::move(line), kind});
    if (!draining_) {
        draining_ = true;
        queue_->async([this] { drain(); });
    }
    return true;
}

void LineOutput::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_.empty() || gone_; });
}

bool LineOutput::flushWithin(double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return pending_.empty() || gone_; });
}

void LineOutput::waitBelow(size_t bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pendingBytes_ <= bytes || gone_; });
}

void LineOutput::drain() {
    std::unique_lock lock(mutex_);
    while (!pending_.empty()) {
        // The front line stays queued while it is written, so `flush` waits for it; only this
        // task removes lines, and `push` only appends, so the reference stays valid.
        const Line& line = pending_.front();
        lock.unlock();
        const bool written = writeWhole(line.text);
        lock.lock();
        if (!written) {
            gone_ = true;
            pending_.clear();
            pendingBytes_ = 0;
            pendingLevels_ = 0;
            pendingAudio_ = 0;
            break;
        }
        pendingBytes_ -= line.text.size();
        if (line.kind == Kind::Level) --pendingLevels_;
        if (line.kind == Kind::Audio) --pendingAudio_;
        pending_.pop_front();
        changed_.notify_all();
    }
    draining_ = false;
    changed_.notify_all();
}

size_t LineOutput::writeAtOnce(const std::string& line) {
    // A pipe with room takes up to PIPE_BUF bytes whole without blocking, and so does a socket
    // or a terminal that reports room for a line this short; anything longer, or a descriptor
    // without room, waits for the writer's thread.
    if (line.size() > PIPE_BUF) return 0;
    pollfd room{fd_, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&room, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1 || room.revents != POLLOUT) return 0;
    ssize_t n = 0;
    do {
        n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A refusal (no room after all, a closed output) is the writer thread's to find again.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool LineOutput::writeWhole(const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor: wait for room and go on from where this stopped.
                pollfd room{fd_, POLLOUT, 0};
                if (::poll(&room, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;  // the parent closed our output; nothing left to tell it
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tern
