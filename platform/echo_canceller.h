// Removes from what the microphone heard the echo of what the loudspeakers played, 10 ms at a
// time, behind which an echo-cancellation library sits.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace tern {

// One continuous pair of mono float signals: the adaptive filter and the delay estimate carry
// over from frame to frame, so consecutive frames must follow each other in time. The delay
// between the two signals is estimated inside, since nothing reports it.
class EchoCanceller {
  public:
    virtual ~EchoCanceller() = default;

    // Samples in one frame of each signal.
    virtual size_t frameSamples() const = 0;
    // `farEnd` is the reference (what was played), `nearEnd` what the microphone heard at the
    // same time; `nearEnd` is replaced by itself without the echo. Both hold frameSamples().
    // False when the library refused the frame (the near end is then left as it was).
    virtual bool process(std::span<const float> farEnd, std::span<float> nearEnd) = 0;
};

// A canceller for mono float audio at `sampleRate`; none when the library cannot be set up
// for it.
std::unique_ptr<EchoCanceller> makeEchoCanceller(int sampleRate);

}  // namespace tern
