// The gap rule: a hole by arrival counts from GAP_FILL_MIN_MS, one by the graph's clock from
// CLOCKED_GAP_FILL_MIN_MS; a cut never fills a hole, it only splits the time line.
#include "stream/timeline.h"

#include <algorithm>
#include <cmath>

#include "base/constants.h"

namespace tern {

BufferEnd bufferEnd(double firstFrameMs, double durationMs, double arrivalMs) {
    const double endMs = firstFrameMs + durationMs;
    if (std::isfinite(endMs) && std::abs(endMs - arrivalMs) <= CLOCK_TRUST_MS) {
        return {endMs, true};
    }
    return {arrivalMs, false};
}

Placement Timeline::place(const TimedSpan& span) {
    Placement out;
    const double dur = static_cast<double>(span.count) / OUT_RATE;
    if (span.clocked) {
        placeClocked(span.endMs - 1000.0 * dur, span.endMs, 1000.0 * dur, out);
    } else {
        placeByArrival(span.endMs - 1000.0 * dur, out);
        lastEnd_ = span.endMs;
    }
    out.segmentStart = *start_;
    return out;
}

Placement Timeline::placeLost(uint64_t count, double endMs) {
    Placement out;
    const double ms = 1000.0 * static_cast<double>(count) / OUT_RATE;
    placeByArrival(endMs - ms, out);
    out.zerosBefore += count;
    out.filledMs += ms;
    gapMs_ += ms;
    lastEnd_ = endMs;
    out.segmentStart = *start_;
    return out;
}

void Timeline::cut(uint64_t samples) {
    if (start_) previousEnd_ = *start_ + 1000.0 * static_cast<double>(samples) / OUT_RATE;
    start_.reset();
    lastEnd_.reset();
    gapMs_ = 0.0;
}

// The first span of a segment, starting at `start`. A cut only splits the stream's time line:
// the segment begins where the previous one's samples end, unless a hole (`hole`, by the rule
// of the span's timing) lies between; then it begins at the span, and the hole lies between the
// two segments, in neither. So a stream's segments tile its time line, and an overlap that the
// previous segment ran on with (placeClocked) carries over instead of making the two overlap.
void Timeline::begin(double start, bool hole, Placement& out) {
    start_ = previousEnd_ && !hole ? *previousEnd_ : start;
    previousEnd_.reset();
    out.beginsSegment = true;
}

void Timeline::fill(double gapMs, Placement& out) {
    const double filled = std::min(gapMs, GAP_FILL_MAX_MS);
    out.zerosBefore += static_cast<uint64_t>(roundHalfAway(OUT_RATE * (filled / 1000.0)));
    out.filledMs += filled;
    gapMs_ += filled;
}

// Fills a hole longer than GAP_FILL_MIN_MS before a span timed by its arrival that starts at
// `start`; an overlap or a shorter hole is arrival jitter, and the span follows directly.
void Timeline::placeByArrival(double start, Placement& out) {
    if (!start_) begin(start, !previousEnd_ || start - *previousEnd_ > GAP_FILL_MIN_MS, out);
    if (!lastEnd_) return;
    const double gap = start - *lastEnd_;
    if (gap > GAP_FILL_MIN_MS) fill(gap, out);
}

// Places a span timed by the graph's clock, from `start` to `end`. The hole is measured from
// where the samples so far reach, so that the clock's own irregularities while the graph is
// rearranged (a cycle stamped early, the next one late) add up instead of each passing
// unnoticed: once they reach CLOCKED_GAP_FILL_MIN_MS they are filled. A span that follows its
// clock time to within CLOCK_JITTER_MS takes its own end as the reference, so the slow drift of
// a device's clock against ours never becomes silence.
void Timeline::placeClocked(double start, double end, double durMs, Placement& out) {
    if (!start_) {
        const double gap = previousEnd_ ? start - *previousEnd_ : CLOCKED_GAP_FILL_MIN_MS;
        const bool hole = gap >= CLOCKED_GAP_FILL_MIN_MS;
        begin(start, hole, out);
        // As inside a segment: within the jitter or after a hole the span's clock end is the
        // reference, otherwise its samples run on from where the previous ones end.
        lastEnd_ = hole || std::abs(gap) <= CLOCK_JITTER_MS ? end : *start_ + durMs;
        return;
    }
    if (!lastEnd_) {
        lastEnd_ = end;
        return;
    }
    const double gap = start - *lastEnd_;
    if (gap >= CLOCKED_GAP_FILL_MIN_MS) {
        fill(gap, out);
        lastEnd_ = end;
    } else if (std::abs(gap) <= CLOCK_JITTER_MS) {
        lastEnd_ = end;
    } else {
        // Audio was never dropped to make up for an overlap; the samples run on from here.
        lastEnd_ = *lastEnd_ + durMs;
    }
}

}  // namespace tern
