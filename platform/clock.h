// The two clocks every timestamp of the recorder is based on.
#pragma once

namespace tern {

// Milliseconds on a monotonic clock that keeps counting while the machine sleeps; only
// differences mean anything. Safe on real-time threads.
double monoMs();
// Milliseconds since the Unix epoch.
double wallMs();

}  // namespace tern
