// A stream's time line: where each span of samples lands in its segment, which holes before it
// become silence, and where a segment begins. Pure: plain numbers in, a placement out.
#pragma once

#include <cstdint>
#include <optional>

namespace tern {

// Holes in a stream's time axis are filled with silence from this length: buffers timed by
// their arrival jitter by a server cycle or more, buffers timed by the audio graph's clock do
// not, so a hole of the shorter length between those is real.
inline constexpr double GAP_FILL_MIN_MS = 250.0;
inline constexpr double CLOCKED_GAP_FILL_MIN_MS = 20.0;
// How far a buffer's graph time may stray from where the samples before it end and still be
// taken as continuous: rounding of the rate conversion and the clock's own filtering.
inline constexpr double CLOCK_JITTER_MS = 2.0;
// A graph time further than this ahead of a buffer's arrival is not one to trust.
inline constexpr double CLOCK_TRUST_MS = 1000.0;
// One up to this far behind it is: a server that stalled hands the cycles it held back over in a
// burst, each with its own old time, and that time says which hole it belongs to.
inline constexpr double CLOCK_LATE_TRUST_MS = 120000.0;
// The longest hole filled; a longer one is filled this far and no further.
inline constexpr double GAP_FILL_MAX_MS = 600000.0;

// When a buffer's last sample ends, and by which clock.
struct BufferEnd {
    double atMs = 0.0;
    bool clocked = false;  // read from the graph's clock, not the arrival
};
// A buffer of `durationMs` whose first frame passed through the graph at `firstFrameMs` (NaN
// when unknown) and that arrived at `arrivalMs`: timed by the graph's clock when that clock is
// near the arrival or behind it within CLOCK_LATE_TRUST_MS, by the arrival otherwise.
BufferEnd bufferEnd(double firstFrameMs, double durationMs, double arrivalMs);

// A span of samples at OUT_RATE, the last of which ends at `endMs`.
struct TimedSpan {
    uint64_t count = 0;
    double endMs = 0.0;
    bool clocked = false;
};

struct Placement {
    // Silence that goes into the segment before the span, standing in for a hole.
    uint64_t zerosBefore = 0;
    // The length that silence counts for in gapMs.
    double filledMs = 0.0;
    // The start of the segment the span lies in, on the mono clock.
    double segmentStart = 0.0;
    // The span is the first of its segment.
    bool beginsSegment = false;
    // Samples at the span's head that reach back into time already placed: left out, so that
    // what follows keeps the place its clock gives it. The caller holds them for the next span.
    uint64_t dropHead = 0;
    // The samples held from the span before go first, before the silence: the hole after them
    // showed that they were real and only stamped early.
    bool restoresHeld = false;
};

class Timeline {
  public:
    // The next span of samples: the hole before it that is filled, by the rule of its timing.
    Placement place(const TimedSpan& span);
    // Samples that were lost on their way in, the last of them ending at `endMs` (by the graph's
    // clock when `clocked`): silence of their exact length, counted whatever its length, so the
    // samples after them keep their place. A hole before them is filled by the rule of their
    // timing.
    Placement placeLost(uint64_t count, double endMs, bool clocked = false);
    // The samples held from the last span, if it holds any (a partial repeat's head is not
    // held), run on as if the span were kept whole: false when there are none.
    bool keepHeld();
    // The segment in progress ends after `samples`: the next span begins a new one.
    void cut(uint64_t samples);

    // The start of the segment in progress; none before its first span.
    std::optional<double> segmentStart() const { return start_; }
    // Where the samples of the segment so far end, by the rule of their timing.
    std::optional<double> lastEnd() const { return lastEnd_; }
    // The silence in the segment so far that stands in for holes and lost samples.
    double gapMs() const { return gapMs_; }

  private:
    void begin(double start, bool hole, Placement& out);
    // Silence for a hole of `gapMs`, at most GAP_FILL_MAX_MS.
    void fill(double gapMs, Placement& out);
    void placeByArrival(double start, Placement& out);
    void placeClocked(double start, double end, const TimedSpan& span, Placement& out);

    std::optional<double> start_;
    std::optional<double> lastEnd_;
    // Where the previous segment's samples end, until the next segment begins.
    std::optional<double> previousEnd_;
    double gapMs_ = 0.0;
    // The length of the samples the last span left out at its head (none: it left out nothing),
    // where the samples before them ended, and the span's own clock end.
    std::optional<double> heldMs_;
    double heldFromMs_ = 0.0;
    double heldEndMs_ = 0.0;  // the clock end of the span that left them out
};

}  // namespace tern
