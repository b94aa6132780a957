// Fuzzes the event writer: whatever bytes reach a name, a key or a value (the audio server's
// names are not always UTF-8), the line is one line of valid JSON that keeps the event.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tern::Json;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The first part is a payload in JSON when it parses; the rest are raw texts.
    const size_t cut = bytes.find('\0');
    Json payload = Json::parse(bytes.substr(0, cut), nullptr, false);
    if (payload.is_discarded()) payload = Json::object();
    const std::string raw = cut == std::string::npos ? bytes : bytes.substr(cut + 1);
    Json wrapped = Json::object();
    wrapped[raw] = Json::array({raw, payload, Json(std::numeric_limits<double>::infinity())});
    if (payload.is_object()) payload["holders"] = wrapped;

    for (const Json& p : {payload, wrapped}) {
        const std::string line = tern::eventLine("mic_holders", p);
        if (line.find('\n') != std::string::npos) __builtin_trap();
        Json back = Json::parse(line, nullptr, false);
        if (back.is_discarded() || back.value("event", "") != "mic_holders") __builtin_trap();
        const std::string pretty = tern::jsonText(p, 2);
        if (!Json::accept(pretty)) __builtin_trap();
    }
    return 0;
}
