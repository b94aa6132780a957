// The command table of the control protocol and every refusal's exact wording.
#include "app/command_dispatch.h"

#include <utf8proc.h>

#include <algorithm>

#include "app/test_commands.h"
#include "platform/permissions.h"
#include "platform/process_limits.h"

namespace tern {

namespace {

// Turns one line of JSON into a call on the targets or an error event. handle parses the line,
// picks a branch by the "cmd" text and, for "start", runs a row of checks before it asks the
// targets for a recording. recorder_ is the state the commands share: non-null means a recording
// exists, and starting, pausing, stopping and sleeping all decide by it. Reading the start
// arguments touches no member; a refusal there is thrown as BadStartArgument and becomes a
// "bad_command" event in start.
constexpr size_t kMaxAppLength = 200;

// The false tells parse to return a discarded value instead of throwing, so malformed text ends as
// nullopt. A returned object has a "cmd" that is text, which handle relies on when it reads it
// unchecked.
std::optional<Json> parseCommand(const std::string& line) {
    Json doc = Json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("cmd");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return doc;
}

// Absent and wrongly typed both give nullopt; callers that must tell them apart look the key up
// again. The number 30 is accepted, the text "30" is not.
std::optional<double> numberArg(const Json& command, const char* key) {
    auto it = command.find(key);
    if (it == command.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// A filter that cannot be read must never widen the capture to every microphone holder, so
// "apps" is the one optional argument whose wrong form refuses the start.
AppList readApps(const Json& command) {
    auto it = command.find("apps");
    if (it == command.end()) return std::nullopt;
    if (!it->is_array()) throw BadStartArgument("\"apps\" must be a list of texts");
    std::vector<std::string> kept;
    for (const auto& entry : *it) {
        if (!entry.is_string()) throw BadStartArgument("\"apps\" must be a list of texts");
        auto text = entry.get<std::string>();
        size_t length = graphemeCount(text);
        // Unusable lengths are dropped without an entry in `ignored`: ["", "abc"] keeps just
        // "abc". An entry that is not text refuses the whole list instead.
        if (length == 0 || length > kMaxAppLength) continue;
        kept.push_back(std::move(text));
    }
    // An empty JSON list ends here too, so the result is either nullopt (no "apps" key) or a list
    // with at least one entry.
    if (kept.empty()) {
        throw BadStartArgument("\"apps\" holds no identifier of 1 to 200 characters");
    }
    return kept;
}

}  // namespace

// Walks the code points and counts one wherever a cluster begins. "e" followed by the combining
// accent U+0301 is three bytes and two code points but counts as 1; empty text gives 0.
size_t graphemeCount(const std::string& text) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t pos = 0;
    // A negative value means no usable neighbour, so the first code point opens a cluster. `state`
    // is carried from pair to pair because some breaks, as between flag emoji, depend on more than
    // two code points.
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    size_t count = 0;
    while (pos < size) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
        // Advancing by 1 keeps the loop moving, and the -1 left in `previous` makes the next code
        // point open a new cluster: an "a", a stray 0xFF byte and a "b" count as 3.
        if (n <= 0) {  // not UTF-8: count the byte on its own
            cp = -1;
            n = 1;
        }
        if (previous < 0 || cp < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
            ++count;
        }
        previous = cp;
        pos += n;
    }
    return count;
}

StartArgs readStartOptions(const Json& command, std::filesystem::path dir) {
    StartArgs args;
    args.dir = std::move(dir);
    // An argument given in a form that is not used is named, so the parent learns of its typo.
    auto present = [&](const char* key) { return command.find(key) != command.end(); };
    auto ignore = [&](const char* key) { args.ignored.emplace_back(key); };
    if (auto seconds = numberArg(command, "segmentSeconds")) {
        // Out-of-range numbers are clamped without being listed as ignored: 2 becomes 5 and 7200
        // becomes 3600.
        args.segmentSeconds = std::max(std::min(*seconds, 3600.0), 5.0);
    } else if (present("segmentSeconds")) {
        ignore("segmentSeconds");
    }
    auto tap = command.find("tap");
    if (tap != command.end()) {
        // A value that is not text becomes an empty string, which matches no mode and so is listed
        // as ignored, leaving the default mode.
        const std::string mode = tap->is_string() ? tap->get<std::string>() : std::string();
        if (mode == "mic_holder" || mode == "all" || mode == "none") {
            args.tapMode = mode;
        } else {
            ignore("tap");
        }
    }
    args.apps = readApps(command);
    args.offsetMs = numberArg(command, "offsetMs");
    if (!args.offsetMs && present("offsetMs")) ignore("offsetMs");
    args.offsetMeasuredAtMs = numberArg(command, "offsetMeasuredAtMs");
    if (!args.offsetMeasuredAtMs && present("offsetMeasuredAtMs")) ignore("offsetMeasuredAtMs");
    // Writes `value` only for a JSON boolean, so the default in StartArgs stands otherwise. A 1 or
    // the text "true" is listed as ignored.
    auto flag = [&](const char* key, bool& value) {
        auto it = command.find(key);
        if (it == command.end()) return;
        if (it->is_boolean()) {
            value = it->get<bool>();
        } else {
            ignore(key);
        }
    };
    flag("echoCancel", args.echoCancel);
    flag("live", args.live);
    // A "mic" that cannot be read must never record the room that the parent meant to leave
    // out (a false sent as text, say): every other form refuses the start.
    if (auto mic = command.find("mic"); mic != command.end()) {
        if (mic->is_boolean()) {
            args.mic.record = mic->get<bool>();
        } else if (mic->is_string() && !mic->get<std::string>().empty()) {
            args.mic.source = mic->get<std::string>();
        } else {
            throw BadStartArgument("\"mic\" must be true, false or a source's node name");
        }
    }
    // Has to follow the reading of both keys. An "echoCancel" of a wrong type is still false here,
    // so it is merely ignored and does not refuse the start.
    if (!args.mic.record && args.echoCancel) {
        throw BadStartArgument("\"echoCancel\" needs the microphone, and \"mic\" is false");
    }
    return args;
}

void CommandDispatch::handle(const std::string& line) {
    auto command = parseCommand(line);
    if (!command) {
        emitError("bad_command", "not a JSON command");
        return;
    }
    const auto word = (*command)["cmd"].get<std::string>();
    if (word == "watch") {
        auto on = command->find("on");
        // Only an explicit false turns the watch off; a missing or non-boolean "on" turns it on.
        targets_.setWatch(on != command->end() && on->is_boolean() ? on->get<bool>() : true);
    } else if (word == "permissions") {
        auto& permissions = targets_.permissions();
        emit("permissions", Json{{"mic", permissions.micPermission()},
                                 {"systemAudio", permissions.systemAudioPermission()}});
    } else if (word == "request_mic") {
        auto& permissions = targets_.permissions();
        // The callback drops its own result and asks for the permission again, so the event uses
        // the same values as "permissions". It holds a reference, so the service must outlive the
        // request.
        permissions.requestMicAccess([&permissions](bool) {
            emit("permissions", Json{{"mic", permissions.micPermission()}});
        });
    } else if (word == "request_system_audio") {
        targets_.requestSystemAudio();
    } else if (word == "start") {
        start(*command);
    } else if (word == "stop") {
        if (recorder_) {
            stopRecording("command");
        } else {
            // Unlike pause and resume, a stop with nothing running is answered by a normal
            // "stopped" event with zero counts, not by an error.
            emit("stopped",
                 Json{{"counts", Json{{"call", 0}, {"mic", 0}}}, {"reason", "not_recording"}});
        }
    } else if (word == "pause" || word == "resume") {
        pauseOrResume(word == "pause");
    } else if (word == "quit") {
        // The stop must come first, since exitProcess does not return.
        if (recorder_) stopRecording("quit");
        targets_.exitProcess();
    } else if (word == "test" && test_ != nullptr) {
        runTestCommand(*test_, *command);
    } else {
        emitError("bad_command", "unknown command " + word);
    }
}

// The first check that fails emits its event and returns, leaving recorder_ null. A running
// recording is tested before the arguments are read, so even a malformed second start gets
// "already_recording".
void CommandDispatch::start(const Json& command) {
    if (recorder_) {
        emitError("already_recording", "a recording is in progress");
        return;
    }
    auto dirArg = command.find("dir");
    if (dirArg == command.end() || !dirArg->is_string() || dirArg->get<std::string>().empty()) {
        emitError("bad_command", "start needs dir");
        return;
    }
    auto dirText = dirArg->get<std::string>();
    std::error_code ec;
    // The error_code form does not throw; if the path cannot be made absolute, the text is used as
    // given.
    std::filesystem::path dir = std::filesystem::absolute(dirText, ec);
    if (ec) dir = dirText;
    StartArgs args;
    try {
        args = readStartOptions(command, dir);
    } catch (const BadStartArgument& e) {
        emitError("bad_command", e.what());
        return;
    }
    // The call alone opens no microphone, so it needs no microphone permission.
    if (args.mic.record && targets_.permissions().micPermission() != "granted") {
        reportFailure("mic_denied", "the microphone permission is not granted");
        return;
    }
    // A NUL would silently cut the path short at the system call and record elsewhere.
    if (dirText.find('\0') != std::string::npos) {
        reportFailure("start_failed", "the directory path contains a NUL character");
        return;
    }
    // Beyond this the audio server's library fails inside its own buffers, where no error
    // reaches us.
    if (auto left = addressSpaceLeft(); left && *left < RECORDING_ADDRESS_SPACE_BYTES) {
        reportFailure("start_failed",
                      "not enough address space: " + std::to_string(*left >> 20) + " MiB left, " +
                          std::to_string(RECORDING_ADDRESS_SPACE_BYTES >> 20) + " MiB needed");
        return;
    }
    try {
        recorder_ = targets_.startRecording(args);
    } catch (const std::exception& e) {
        recorder_.reset();
        reportFailure("start_failed", e.what());
    }
}

// Success is silent here because the recording emits its own answer; only a false return needs an
// error event.
void CommandDispatch::pauseOrResume(bool pause) {
    if (!recorder_) {
        emitError("not_recording", std::string("nothing to ") + (pause ? "pause" : "resume") +
                                       ": no recording is in progress");
    } else if (pause) {
        if (!recorder_->pause()) emitError("already_paused", "the recording is paused already");
    } else if (!recorder_->resume()) {
        emitError("not_paused", "the recording is not paused");
    }
}

// Callers must have checked recorder_. Moving it out first leaves the dispatcher without a
// recording even if stop throws, and the object is destroyed only after stop has returned.
void CommandDispatch::stopRecording(const std::string& reason) {
    auto recording = std::move(recorder_);
    recording->stop(reason);
}

void CommandDispatch::endOfInput() {
    if (recorder_) stopRecording("stdin_closed");
}

void CommandDispatch::terminationSignal() {
    if (recorder_) stopRecording("signal");
}

// Without a recording, `listed` runs on the calling thread before this returns, and may be empty.
// With one, it is handed over unchecked.
void CommandDispatch::beforeSleep(std::function<void()> listed) {
    if (recorder_) {
        recorder_->cutNow(std::move(listed));
    } else if (listed) {
        listed();
    }
}

}  // namespace tern
