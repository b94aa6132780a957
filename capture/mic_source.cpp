// The call application's microphone, from the input devices of the tapped processes.
#include "capture/mic_source.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "capture/audio_queries.h"

namespace tern {

std::string callMicSource(AudioHal& hal, const std::string& tapMode,
                          const std::vector<AudioProc>& tapped, int32_t selfPid) {
    if (tapMode != "mic_holder" || tapped.empty()) return {};
    auto isTapped = [&](const AudioProc& p) {
        return std::any_of(tapped.begin(), tapped.end(), [&](const AudioProc& t) {
            // Without a pid only the same process object is the same process.
            return t.pid >= 0 ? t.pid == p.pid : t.id == p.id;
        });
    };
    std::set<std::string> sources;
    for (const AudioProc& p : audioProcesses(hal)) {
        if (p.pid == selfPid || !isTapped(p)) continue;
        for (AudioObjectID device : inputDevices(hal, p.id)) {
            auto uid = getString(hal, device, kAudioDevicePropertyDeviceUID);
            // A source that cannot be named cannot be chosen; it still makes the choice
            // ambiguous.
            sources.insert(uid ? *uid : std::string());
        }
    }
    if (sources.size() != 1) return {};
    return *sources.begin();
}

std::string callMicSource(AudioHal& hal, const std::string& tapMode,
                          const std::vector<AudioProc>& tapped) {
    return callMicSource(hal, tapMode, tapped, int32_t(getpid()));
}

}  // namespace tern
