// Event output: every answer of the recorder is one JSON line on standard output.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tern {

using Json = nlohmann::json;

// Writes {"event": name, ...payload} as one compact, key-sorted line with "/" escaped.
// A payload without a JSON form (a non-finite number, text that is not UTF-8) is dropped.
// Safe from any thread; lines never interleave.
void emit(const std::string& name, Json payload = Json::object());
void emitError(const std::string& code, const std::string& message);

// The line `emit` would write, without its line feed; none when the payload is dropped.
std::optional<std::string> eventLine(const std::string& name, Json payload);

// Compact or indented JSON text with sorted keys, non-ASCII as UTF-8; none when the value has
// no JSON form. `indent` < 0 gives the compact form.
std::optional<std::string> jsonText(const Json& value, int indent = -1);

// Text that can go out in an event or a manifest: each byte that does not start a valid UTF-8
// sequence becomes U+FFFD. Names from the audio server pass through it, so that a process name
// never makes a line or a manifest disappear.
std::string displayText(const std::string& text);

// Tests route events here instead of standard output; an empty function restores stdout.
void setEventSinkForTesting(std::function<void(const std::string& line)> sink);

}  // namespace tern
