// The call tap's work for one IO cycle, apart so that its cost can be measured on its own.
#pragma once

#include "platform/audio_tap.h"
#include "platform/pcm.h"

namespace tern {

class StreamWriter;

// Wraps the cycle's input in `format` without copying and hands it to the writer with its graph
// time `inputMs` (NaN when unknown) and its arrival time. Real-time safe: no lock, no
// allocation here; an input that does not fit the format, or no writer, drops the cycle.
void deliverTapCycle(StreamWriter* writer, const PcmFormat& format, const AudioBufferList& input,
                     double inputMs);

}  // namespace tern
