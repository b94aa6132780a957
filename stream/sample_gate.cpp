// Sample counts at the gate's edges round towards keeping a sample that straddles an edge out.
#include "stream/sample_gate.h"

#include <algorithm>
#include <cmath>

#include "base/constants.h"

namespace tern {

// Both edges are measured back from the block's end time. Shut gates are covered too: with the
// lower edge at infinity, head takes in whatever tail has left.
SampleGate::Outside SampleGate::outside(size_t count, double atMs) const {
    const double upper = std::min(sealMs_.load(std::memory_order_acquire),
                                  closedFromMs_.load(std::memory_order_acquire));
    // Read after the upper edge, the reverse of the order in which reopen stores them: a reader
    // that sees closedFromMs_ lifted by a resume then also sees that resume's openFromMs_.
    const double lower = openFromMs_.load(std::memory_order_acquire);
    auto countOf = [count](double ms) {
        // At 24 samples a millisecond, 0.1 ms past the edge is 2.4 samples, so 3 go. The 1e-9
        // keeps a product a hair above a whole number from costing one more.
        const double n = std::ceil(ms * (OUT_RATE / 1000.0) - 1e-9);
        // Compared as doubles before the cast, because an infinite or huge value has no defined
        // conversion to size_t.
        return n >= static_cast<double>(count) ? count : static_cast<size_t>(n);
    };
    Outside out;
    if (atMs > upper) out.tail = countOf(atMs - upper);
    const double startMs = atMs - 1000.0 * static_cast<double>(count) / OUT_RATE;
    // Capped by what the tail left, so that head and tail together never exceed count and inGate's
    // subtraction cannot wrap.
    if (startMs < lower) out.head = std::min(countOf(lower - startMs), count - out.tail);
    return out;
}

std::span<const float> SampleGate::inGate(std::span<const float> in, double& atMs) const {
    const Outside out = outside(in.size(), atMs);
    if (out.head == 0 && out.tail == 0) return in;
    // Only the tail moves the end time; samples dropped from the head leave it where it was.
    atMs -= 1000.0 * static_cast<double>(out.tail) / OUT_RATE;
    return in.subspan(out.head, in.size() - out.head - out.tail);
}

bool SampleGate::shutsOut(double startMs, double endMs) const {
    return startMs >= std::min(sealMs_.load(std::memory_order_acquire),
                               closedFromMs_.load(std::memory_order_acquire)) ||
           endMs < openFromMs_.load(std::memory_order_acquire);
}

void SampleGate::seal(double atMs) {
    double current = sealMs_.load(std::memory_order_acquire);
    // A failed exchange reloads current, so the loop ends as soon as another thread has set an
    // earlier seal.
    while (atMs < current &&
           !sealMs_.compare_exchange_weak(current, atMs, std::memory_order_acq_rel)) {
    }
}

void SampleGate::pause(double atMs) {
    closedFromMs_.store(atMs, std::memory_order_release);
}

void SampleGate::shut() {
    openFromMs_.store(kInf, std::memory_order_release);
}

void SampleGate::reopen(double atMs) {
    openFromMs_.store(atMs, std::memory_order_release);
    closedFromMs_.store(kInf, std::memory_order_release);
}

}  // namespace tern
