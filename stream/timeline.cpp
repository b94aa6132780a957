// The gap rule: a hole by arrival counts from GAP_FILL_MIN_MS, one by the graph's clock from
// CLOCKED_GAP_FILL_MIN_MS; a cut never fills a hole, it only splits the time line.
#include "stream/timeline.h"

#include <algorithm>
#include <cmath>

#include "base/constants.h"

namespace tern {

BufferEnd bufferEnd(double firstFrameMs, double durationMs, double arrivalMs) {
    const double endMs = firstFrameMs + durationMs;
    if (std::isfinite(endMs) && endMs - arrivalMs <= CLOCK_TRUST_MS &&
        arrivalMs - endMs <= CLOCK_LATE_TRUST_MS) {
        return {endMs, true};
    }
    return {arrivalMs, false};
}

Placement Timeline::place(const TimedSpan& span) {
    Placement out;
    const double dur = static_cast<double>(span.count) / OUT_RATE;
    if (span.clocked) {
        placeClocked(span.endMs - 1000.0 * dur, span.endMs, span, out);
    } else {
        heldMs_.reset();
        placeByArrival(span.endMs - 1000.0 * dur, out);
        lastEnd_ = span.endMs;
    }
    out.segmentStart = *start_;
    return out;
}

Placement Timeline::placeLost(uint64_t count, double endMs, bool clocked) {
    Placement out;
    const double ms = 1000.0 * static_cast<double>(count) / OUT_RATE;
    heldMs_.reset();
    if (clocked) {
        // Held-back cycles dropped in a burst may have had holes between them: the silence
        // reaches to the clock's end, and what repeats placed time is no silence to add.
        placeClocked(endMs - ms, endMs, TimedSpan{count, endMs, true}, out);
        count -= out.dropHead;
        out.dropHead = 0;
        heldMs_.reset();
    } else {
        placeByArrival(endMs - ms, out);
        lastEnd_ = endMs;
    }
    const double lostMs = 1000.0 * static_cast<double>(count) / OUT_RATE;
    out.zerosBefore += count;
    out.filledMs += lostMs;
    gapMs_ += lostMs;
    out.segmentStart = *start_;
    return out;
}

bool Timeline::keepHeld() {
    const bool held = heldMs_ && lastEnd_;
    if (held) lastEnd_ = std::max(*lastEnd_, heldFromMs_ + *heldMs_);
    heldMs_.reset();
    return held;
}

void Timeline::cut(uint64_t samples) {
    heldMs_.reset();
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
//
// A span that reaches a hole's worth or more back into time already placed is either a repeat
// (a burst after a stall, each cycle stamped by its old time) or real samples stamped early
// (while the graph changes, or by a clock that went back a little). Its head, the part inside
// the placed time, is left out and held, so that nothing shifts what follows; the next span
// tells which it was: a hole before it as long as the held samples is where they belong; a span
// that goes on from the held one's end, a little inside the placed time, continues a clock that
// went back, and both run on; anything else and they repeated placed audio, and go.
void Timeline::placeClocked(double start, double end, const TimedSpan& span, Placement& out) {
    const double durMs = 1000.0 * static_cast<double>(span.count) / OUT_RATE;
    const std::optional<double> heldMs = heldMs_;
    heldMs_.reset();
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
    double gap = start - *lastEnd_;
    if (heldMs && gap >= *heldMs - CLOCK_JITTER_MS) {
        out.restoresHeld = true;
        lastEnd_ = *lastEnd_ + *heldMs;
        gap = start - *lastEnd_;
    } else if (heldMs && heldFromMs_ - heldEndMs_ > CLOCK_JITTER_MS &&
               heldFromMs_ - heldEndMs_ < CLOCKED_GAP_FILL_MIN_MS &&
               std::abs(start - heldEndMs_) <= CLOCK_JITTER_MS) {
        // The clock went back a little and goes on from there (a tap made again on another
        // device's clock): the held samples were the first of its line, and all of them run on.
        out.restoresHeld = true;
        lastEnd_ = *lastEnd_ + *heldMs + durMs;
        return;
    }
    if (gap >= CLOCKED_GAP_FILL_MIN_MS) {
        fill(gap, out);
        lastEnd_ = end;
    } else if (std::abs(gap) <= CLOCK_JITTER_MS) {
        lastEnd_ = end;
    } else if (-gap >= CLOCKED_GAP_FILL_MIN_MS) {
        const double reachMs = std::min(-gap, durMs);
        out.dropHead = std::min<uint64_t>(
            span.count, static_cast<uint64_t>(roundHalfAway(OUT_RATE * (reachMs / 1000.0))));
        heldFromMs_ = *lastEnd_;
        heldEndMs_ = end;
        heldMs_ = 1000.0 * static_cast<double>(out.dropHead) / OUT_RATE;
        // The rest of the span, if any, reaches past the placed time to its clock's end.
        lastEnd_ = std::max(*lastEnd_, end);
        if (end > heldFromMs_) heldMs_.reset();
    } else {
        // Audio was never dropped to make up for an overlap; the samples run on from here.
        lastEnd_ = *lastEnd_ + durMs;
    }
}

}  // namespace tern
