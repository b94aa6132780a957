// The ring's cursors only ever grow; a slot's index is the cursor modulo the capacity.
#include "stream/hand_off_ring.h"

#include <algorithm>
#include <cassert>

namespace tern {

// Passes audio samples from one producing thread to a consumer without a lock. push copies a
// buffer into the sample ring, then publishes a chunk record for it; next, called with consecutive
// chunk numbers, copies the samples out and frees their space and the record. A buffer that does
// not fit whole is dropped and its length reported in the next record that can be written.
HandOffRing::HandOffRing(uint64_t samples, uint64_t chunks)
    : samples_(samples), chunkSlots_(chunks), ring_(samples), chunks_(chunks) {
    // The index masks work only for powers of two: with 8 slots, cursor 13 gives 13 & 7 = 5.
    assert((samples & (samples - 1)) == 0 && (chunks & (chunks - 1)) == 0);
}

bool HandOffRing::push(std::span<const float> in, double atMs, bool clocked) {
#ifndef NDEBUG
    std::thread::id none{};
    const bool alone = producer_.compare_exchange_strong(none, std::this_thread::get_id());
    assert(alone && "two threads produce into one hand-off ring");
    struct Leave {
        std::atomic<std::thread::id>& producer;
        ~Leave() { producer.store(std::thread::id{}); }
    } leave{producer_};
    (void)alone;
#endif
    const uint64_t chunk = chunksIn_.load(std::memory_order_relaxed);
    const uint64_t head = samplesIn_.load(std::memory_order_relaxed);
    // The acquire pairs with the release in next(), so space counts as free only once its samples
    // are copied out.
    const bool fits = head + in.size() - samplesOut_.load(std::memory_order_acquire) <= samples_;
    if (!fits) {
        pendingDrop_ += in.size();
        pendingDropAtMs_ = atMs;
        pendingDropClocked_ = clocked;
    }
    // No chunk record free: the drop waits for the next chunk that gets one.
    if (chunk - chunksOut_.load(std::memory_order_acquire) >= chunkSlots_) {
        // A buffer that did not fit is already counted above; counting it again would double the
        // loss.
        if (fits) {
            pendingDrop_ += in.size();
            pendingDropAtMs_ = atMs;
            pendingDropClocked_ = clocked;
        }
        return false;
    }
    HandOffChunk c;
    c.dropped = pendingDrop_;
    c.droppedAtMs = pendingDropAtMs_;
    c.droppedClocked = pendingDropClocked_;
    pendingDrop_ = 0;
    if (fits) {
        const size_t at = head & (samples_ - 1);
        const size_t first = std::min<size_t>(in.size(), samples_ - at);
        std::copy_n(in.begin(), first, ring_.begin() + static_cast<ptrdiff_t>(at));
        // The part past the ring's end wraps to slot 0: 4 samples at index 5 of 8 split into 3 and
        // 1.
        std::copy(in.begin() + static_cast<ptrdiff_t>(first), in.end(), ring_.begin());
        c.count = in.size();
        c.atMs = atMs;
        c.clocked = clocked;
        samplesIn_.store(head + in.size(), std::memory_order_release);
    }
    chunks_[chunk & (chunkSlots_ - 1)] = c;
    // Published last, so a consumer that sees the new count also sees the record and its samples.
    chunksIn_.store(chunk + 1, std::memory_order_release);
    return fits;
}

HandOffChunk HandOffRing::next(uint64_t chunk) {
    const HandOffChunk c = chunks_[chunk & (chunkSlots_ - 1)];
    const uint64_t tail = samplesOut_.load(std::memory_order_relaxed);
    const size_t at = tail & (samples_ - 1);
    const size_t first = std::min<size_t>(c.count, samples_ - at);
    drained_.assign(ring_.begin() + static_cast<ptrdiff_t>(at),
                    ring_.begin() + static_cast<ptrdiff_t>(at + first));
    drained_.insert(drained_.end(), ring_.begin(),
                    ring_.begin() + static_cast<ptrdiff_t>(c.count - first));
    samplesOut_.store(tail + c.count, std::memory_order_release);
    chunksOut_.store(chunk + 1, std::memory_order_release);
    return c;
}

}  // namespace tern
