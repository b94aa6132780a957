// The tail's decay is a least-squares line through the parts' levels in dB.
#include "echo/span_placement.h"

#include <algorithm>
#include <cmath>

namespace tern {

SpanMove placeSpan(std::span<const double> held, size_t delay, const EchoTuning::Span& tuning) {
    double fullest = 0.0;
    for (const double h : held)
        fullest = std::max(fullest, h);
    if (!(fullest > 0.0)) return {};
    size_t empty = 0;
    while (empty < held.size() && held[empty] < tuning.alignEmpty * fullest)
        ++empty;
    if (empty > tuning.alignMargin && delay < tuning.maxDelayBlocks)
        return {std::min(empty - tuning.alignMargin, tuning.maxDelayBlocks - delay), 0};
    if (empty == 0 && delay > 0) return {0, std::min(tuning.alignMargin, delay)};
    return {};
}

bool tailGoesOn(std::span<const double> held, size_t maxPartitions,
                const EchoTuning::Span& tuning) {
    const size_t partitions = held.size();
    if (partitions + tuning.tailStep > maxPartitions || partitions == 0) return false;
    size_t fullest = 0;
    double total = 0.0;
    for (size_t p = 0; p < partitions; ++p) {
        total += held[p];
        if (held[p] > held[fullest]) fullest = p;
    }
    const size_t first = fullest + 2;
    const size_t last = std::min(partitions, first + tuning.decayParts);
    if (last < first + 3 || !(held[first] > tuning.tailStarts * held[fullest])) return false;
    const auto level = [&](size_t p) { return 10.0 * std::log10(std::max(held[p], 1e-30)); };
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t p = first; p < last; ++p) {
        const double x = double(p - fullest);
        sx += x;
        sy += level(p);
        sxx += x * x;
        sxy += x * level(p);
    }
    const double n = double(last - first);
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);  // dB per part
    const double intercept = (sy - slope * sx) / n;
    double strayed = 0.0;
    for (size_t p = first; p < last; ++p) {
        const double off = level(p) - intercept - slope * double(p - fullest);
        strayed += off * off;
    }
    // A filter of a call that holds only a few tones spreads over the span in no such order.
    if (!(slope < 0.0) || !(std::sqrt(strayed / n) <= tuning.tailFitDb)) return false;
    // The parts past the span would hold the rest of that decay.
    const double ratio = std::pow(10.0, slope / 10.0);
    const double beyond =
        held[fullest] * std::pow(ratio, double(partitions - fullest)) / (1.0 - ratio);
    return beyond > tuning.tailLeft * total;
}

}  // namespace tern
