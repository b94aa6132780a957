// The call's echo taken out of a microphone segment, with the call segment of the same cut as
// the reference, before the segment's levels, gain and encoding.
#pragma once

#include <optional>
#include <vector>

#include "echo/look_ahead_canceller.h"
#include "stream/stream_writer.h"

namespace tern {

// Cut after cut of one recording: the canceller carries what it learnt on to the next cut, and
// the call's samples that reach past the microphone's end (the two streams are cut at one
// moment, but their last buffers end at different times) are kept as the reference of the
// next microphone segment's start, so the reference has no hole at a cut.
//
// Not thread-safe: one caller at a time (the cut's queue).
class EchoRemoval {
  public:
    // The call's samples carried to the next cut, at most this long.
    static constexpr double MAX_CARRY_MS = 1000.0;

    // The microphone take without the echo of `call`, the call take of the same cut: both are
    // aligned on the recorder's clock by their start times (the call is silence where neither
    // it nor the samples carried from the cut before cover the microphone), the result
    // replaces the take's spool, marked as done, and its levels are measured afresh, the local
    // speaker's (`speakerLevels`, which the gain follows) apart. A take
    // without samples, one already done, or a cut without call audio comes back unchanged; so
    // does one whose call holds nothing but silence. Throws std::exception when the spools
    // cannot be read or written; the microphone's spool is then as it was.
    Take remove(const Take& mic, const Take& call);

  private:
    LookAheadCanceller canceller_;
    std::vector<float> carried_;         // the call's samples after the last microphone's end
    std::optional<double> carriedAtMs_;  // the first one's time on the recorder's clock
};

}  // namespace tern
