// The call's echo taken out of a microphone segment, with the call segment of the same cut as
// the reference, before the segment's levels, gain and encoding.
#pragma once

#include "stream/echo_canceller.h"
#include "stream/stream_writer.h"

namespace tern {

// The microphone take without the echo of `call`, the call take of the same cut: both are
// aligned on the recorder's clock by their start times (the call is silence where it has no
// samples), the result replaces the take's spool, marked as done, and its levels are measured
// afresh. A take without samples, one already done, or a cut without call audio comes back
// unchanged; so does one whose call holds nothing but silence. The canceller carries its state on
// from the cut before. Throws std::exception when the spools cannot be read or written; the
// microphone's spool is then as it was.
Take removeEcho(const Take& mic, const Take& call, EchoCanceller& canceller);

}  // namespace tern
