// Where the filter's span sits on the far end's history, judged from what a learnt filter holds
// in each part: leading parts that hold nothing are the echo's delay (the audio graph's and the
// room's), and a tail that decays as a room's does but goes on past the span wants more parts.
// Pure functions over the parts' energies.
#pragma once

#include <cstddef>
#include <span>

#include "echo/echo_tuning.h"

namespace tern {

// How many parts the span moves: on (later) or back (earlier); at most one is not zero.
struct SpanMove {
    size_t on = 0;
    size_t back = 0;
    bool operator==(const SpanMove&) const = default;
};

// The move that puts the echo `alignMargin` parts after the span's start: `held` is each
// part's energy, `delay` the parts the span already starts after the newest far block.
SpanMove placeSpan(std::span<const double> held, size_t delay, const EchoTuning::Span& tuning);

// Whether the span should grow by `tuning.tailStep` parts: the parts after the fullest decay
// smoothly (in dB) and that decay would leave more than `tuning.tailLeft` of the filter's
// energy past the span. `maxPartitions` is the longest span.
bool tailGoesOn(std::span<const double> held, size_t maxPartitions, const EchoTuning::Span& tuning);

}  // namespace tern
