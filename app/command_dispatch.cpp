// The command table of the control protocol and every refusal's exact wording.
#include "app/command_dispatch.h"

#include <utf8proc.h>

#include <algorithm>

#include "platform/permissions.h"

namespace tern {

namespace {

constexpr size_t kMaxAppLength = 200;

std::optional<Json> parseCommand(const std::string& line) {
    Json doc = Json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("cmd");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return doc;
}

std::optional<double> numberArg(const Json& command, const char* key) {
    auto it = command.find(key);
    if (it == command.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

AppList readApps(const Json& command) {
    auto it = command.find("apps");
    if (it == command.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& entry : *it) {
        if (!entry.is_string()) return std::nullopt;  // one non-text entry voids the list
        auto text = entry.get<std::string>();
        size_t length = graphemeCount(text);
        if (length == 0 || length > kMaxAppLength) continue;
        kept.push_back(std::move(text));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

}  // namespace

size_t graphemeCount(const std::string& text) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t pos = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    size_t count = 0;
    while (pos < size) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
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
    if (auto seconds = numberArg(command, "segmentSeconds")) {
        args.segmentSeconds = std::max(std::min(*seconds, 3600.0), 5.0);
    }
    auto tap = command.find("tap");
    if (tap != command.end() && tap->is_string()) {
        auto mode = tap->get<std::string>();
        if (mode == "mic_holder" || mode == "all" || mode == "none") args.tapMode = mode;
    }
    args.apps = readApps(command);
    args.offsetMs = numberArg(command, "offsetMs");
    args.offsetMeasuredAtMs = numberArg(command, "offsetMeasuredAtMs");
    auto echo = command.find("echoCancel");
    args.echoCancel = echo != command.end() && echo->is_boolean() && echo->get<bool>();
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
        targets_.setWatch(on != command->end() && on->is_boolean() ? on->get<bool>() : true);
    } else if (word == "permissions") {
        auto& permissions = targets_.permissions();
        emit("permissions", Json{{"mic", permissions.micPermission()},
                                 {"systemAudio", permissions.systemAudioPermission()}});
    } else if (word == "request_mic") {
        auto& permissions = targets_.permissions();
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
            emit("stopped",
                 Json{{"counts", Json{{"call", 0}, {"mic", 0}}}, {"reason", "not_recording"}});
        }
    } else if (word == "quit") {
        if (recorder_) stopRecording("quit");
        targets_.exitProcess();
    } else {
        emitError("bad_command", "unknown command " + word);
    }
}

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
    if (targets_.permissions().micPermission() != "granted") {
        emitError("mic_denied", "the microphone permission is not granted");
        return;
    }
    auto dirText = dirArg->get<std::string>();
    // A NUL would silently cut the path short at the system call and record elsewhere.
    if (dirText.find('\0') != std::string::npos) {
        emitError("start_failed", "the directory path contains a NUL character");
        return;
    }
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(dirText, ec);
    if (ec) dir = dirText;
    try {
        recorder_ = targets_.startRecording(readStartOptions(command, dir));
    } catch (const std::exception& e) {
        recorder_.reset();
        emitError("start_failed", e.what());
    }
}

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

void CommandDispatch::beforeSleep(std::function<void()> listed) {
    if (recorder_) {
        recorder_->cutNow(std::move(listed));
    } else if (listed) {
        listed();
    }
}

}  // namespace tern
