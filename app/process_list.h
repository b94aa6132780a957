// The "list" mode: the audio processes as the recorder sees them, with every identifier it
// knows, so that an integrator can tell what to put in "apps".
#pragma once

#include <optional>
#include <vector>

#include "base/events.h"

namespace tern {

class AudioHal;
class InputService;

// One payload per audio process, in the server's order: "pid" (none: null), "bundle" (what
// "apps" entries are matched against), "appName", "binary", "portalAppId", "appId" (text or
// null), "holdsMic" and "playing". None when no audio server answers.
std::optional<std::vector<Json>> processList(AudioHal& hal);

// One payload per microphone source, in the server's order: "name" (the node name that the
// "mic" argument of "start" takes), "description", "default", "channels" and "rate".
std::vector<Json> sourceList(InputService& input);

}  // namespace tern
