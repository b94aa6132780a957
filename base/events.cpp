// Serialises events and writes each one whole to standard output under the output lock.
#include "base/events.h"

#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cmath>
#include <mutex>

namespace tern {

namespace {

std::mutex outLock;                                // held only for the write of one line
std::function<void(const std::string&)> testSink;  // guarded by outLock

bool finiteThroughout(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            return std::isfinite(value.get<double>());
        case Json::value_t::array:
        case Json::value_t::object:
            for (const auto& item : value) {
                if (!finiteThroughout(item)) return false;
            }
            return true;
        default:
            return true;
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

void writeAll(const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the parent closed our output; nothing left to tell it
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::optional<std::string> jsonText(const Json& value, int indent) {
    if (!finiteThroughout(value)) return std::nullopt;
    try {
        // Strict error handling rejects strings that are not valid UTF-8.
        return value.dump(indent, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> eventLine(const std::string& name, Json payload) {
    if (!payload.is_object()) payload = Json::object();
    payload["event"] = name;
    auto text = jsonText(payload);
    if (!text) return std::nullopt;
    return escapeSlashes(*text);
}

void emit(const std::string& name, Json payload) {
    auto line = eventLine(name, std::move(payload));
    if (!line) return;
    line->push_back('\n');
    std::lock_guard lock(outLock);
    if (testSink) {
        line->pop_back();
        testSink(*line);
        return;
    }
    writeAll(*line);
}

void emitError(const std::string& code, const std::string& message) {
    emit("error", Json{{"code", code}, {"message", message}});
}

std::string displayText(const std::string& text) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    std::string out;
    out.reserve(text.size());
    utf8proc_ssize_t pos = 0;
    while (pos < size) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
        if (n <= 0) {
            out += "\xEF\xBF\xBD";
            pos += 1;
            continue;
        }
        out.append(text, static_cast<size_t>(pos), static_cast<size_t>(n));
        pos += n;
    }
    return out;
}

void setEventSinkForTesting(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(outLock);
    testSink = std::move(sink);
}

}  // namespace tern
