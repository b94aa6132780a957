// The call's echo taken out of a microphone segment, with the call segment of the same cut as
// the reference, before the segment's levels, gain and encoding.
#pragma once

#include <optional>
#include <vector>

#include "echo/look_ahead_canceller.h"
#include "stream/stream_writer.h"

namespace tern {

// Cut after cut of one recording: the canceller carries what it learnt on to the next cut, and
// its reference has no hole at a cut. The two streams are cut at one moment, but their last
// buffers end at different times: the call's samples that reach past the microphone's end are
// kept as the reference of the next microphone segment's start; and the microphone's samples
// past the call's end, whose echo is of call samples the next cut brings, go out with this
// segment as a copy of the canceller makes them, and the canceller itself takes them in at the
// next cut, beside those call samples, before the next segment's own.
//
// Not thread-safe: one caller at a time (the cut's queue).
class EchoRemoval {
  public:
    // The call's samples carried to the next cut, and the microphone's, at most this long.
    static constexpr double MAX_CARRY_MS = 1000.0;
    // Held microphone samples go on into the next segment when it starts within this of
    // their end (the stream's segments tile its time line, to the clocks' rounding).
    static constexpr double SEAM_MS = 1.0;

    // The microphone take without the echo of `call`, the call take of the same cut: both are
    // aligned on the recorder's clock by their start times (the call is silence where neither
    // it nor the samples carried from the cut before cover the microphone), the result
    // replaces the take's spool, marked as done, and its levels are measured afresh, the local
    // speaker's apart (`speakerLevels`, which the gain follows beside the microphone's as
    // heard, the take's `levels`). A take
    // without samples, one already done, or a cut without call audio comes back unchanged; so
    // does one whose call holds nothing but silence. Throws std::exception when the spools
    // cannot be read or written; the microphone's spool is then as it was.
    Take remove(const Take& mic, const Take& call);

  private:
    LookAheadCanceller canceller_;
    std::vector<float> carried_;         // the call's samples after those the canceller took in
    std::optional<double> carriedAtMs_;  // the first one's time on the recorder's clock
    std::vector<float> heldMic_;         // the microphone's samples after the call's end
    std::optional<double> heldMicAtMs_;  // the first one's time
};

}  // namespace tern
