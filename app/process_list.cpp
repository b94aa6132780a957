// Reads the process objects through the HAL and turns each into one list payload.
#include "app/process_list.h"

#include <cmath>

#include "capture/audio_queries.h"
#include "platform/audio_hal.h"
#include "platform/audio_input.h"

namespace tern {

std::optional<std::vector<Json>> processList(AudioHal& hal) {
    // The queries below read a failure as an empty list: "no server" is not "no process".
    if (!audioServerAnswers(hal)) return std::nullopt;
    auto text = [&hal](AudioObjectID id, uint32_t selector) -> Json {
        auto value = getString(hal, id, selector);
        return value ? Json(displayText(*value)) : Json(nullptr);
    };
    std::vector<Json> rows;
    for (const AudioProc& p : audioProcesses(hal)) {
        rows.push_back(Json{
            {"pid", p.pid >= 0 ? Json(p.pid) : Json(nullptr)},
            {"bundle", displayText(p.bundle)},
            {"appName", text(p.id, kTernProcessPropertyAppName)},
            {"binary", text(p.id, kTernProcessPropertyBinary)},
            {"portalAppId", text(p.id, kTernProcessPropertyPortalAppId)},
            {"appId", text(p.id, kTernProcessPropertyAppId)},
            {"holdsMic", p.input},
            {"playing", p.output},
        });
    }
    return rows;
}

std::vector<Json> sourceList(InputService& input) {
    std::vector<Json> rows;
    for (const InputSourceInfo& s : input.inputSources()) {
        rows.push_back(Json{
            {"name", displayText(s.source.uid)},
            {"description", displayText(s.source.description)},
            {"default", s.isDefault},
            {"channels", s.channels},
            {"rate", static_cast<int64_t>(std::lround(s.sampleRate))},
        });
    }
    return rows;
}

}  // namespace tern
