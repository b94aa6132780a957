// Which microphone a recording reads: the source the call application captures from when that
// is one source, else the default source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/audio_proc.h"
#include "platform/audio_hal.h"

namespace tern {

// In mode "mic_holder" (with or without "apps"), the UID of the one source that the capture
// streams of the `tapped` processes are linked to, read afresh; empty (the default source) when
// they capture from no source or from several, and in every other mode. A process counts by its
// pid, which outlives its process object; this process never counts, so that the recorder's own
// capture streams cannot choose its microphone.
std::string callMicSource(AudioHal& hal, const std::string& tapMode,
                          const std::vector<AudioProc>& tapped);
std::string callMicSource(AudioHal& hal, const std::string& tapMode,
                          const std::vector<AudioProc>& tapped, int32_t selfPid);

}  // namespace tern
