// The two clocks every timestamp of the recorder is based on.
#pragma once

#include <cstdint>

namespace tern {

// Milliseconds on a monotonic clock that keeps counting while the machine sleeps; only
// differences mean anything. Safe on real-time threads.
double monoMs();
// A CLOCK_MONOTONIC reading in nanoseconds (what the audio server's graph clock counts in) on
// the monoMs clock: the two differ by the time the machine has slept. Safe on real-time threads.
double monoMsOfMonotonicNs(int64_t ns);
// Milliseconds since the Unix epoch.
double wallMs();

}  // namespace tern
