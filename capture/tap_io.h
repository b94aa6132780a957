// The call tap's work for one IO cycle, apart so that its cost can be measured on its own.
#pragma once

#include "platform/audio_tap.h"
#include "platform/pcm.h"

namespace tern {

class StreamWriter;

// Wraps the cycle's input in `format` without copying, stamps the arrival time and hands it to
// the writer. Real-time safe: no lock, no allocation here; an input that does not fit the
// format, or no writer, drops the cycle.
void deliverTapCycle(StreamWriter* writer, const PcmFormat& format, const AudioBufferList& input);

}  // namespace tern
