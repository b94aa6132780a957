// The hand-off from a capture thread to the writer's queue: a single-producer,
// single-consumer ring of converted samples that never locks, allocates or waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

namespace tern {

// One buffer as the ring hands it over.
struct HandOffChunk {
    uint64_t count = 0;    // samples in the ring
    double atMs = 0.0;     // end of its last sample
    bool clocked = false;  // atMs is read from the graph's clock, not the arrival
    // Samples dropped just before it because the ring was full, the last of them at
    // droppedAtMs: the consumer puts silence of their length in their place.
    uint64_t dropped = 0;
    double droppedAtMs = 0.0;
    bool droppedClocked = false;  // droppedAtMs is read from the graph's clock
};

class HandOffRing {
  public:
    // Powers of two: 5.4 s of samples, so that the writer's queue may stall that long on the
    // disk (a slow fdatasync) before a buffer is dropped, and chunk records for buffers down to
    // 32 samples.
    static constexpr uint64_t kSamples = uint64_t{1} << 17;
    static constexpr uint64_t kChunks = 4096;

    explicit HandOffRing(uint64_t samples = kSamples, uint64_t chunks = kChunks);
    HandOffRing(const HandOffRing&) = delete;
    HandOffRing& operator=(const HandOffRing&) = delete;

    // Producer. A buffer that does not fit is dropped and recorded as a span of silence of its
    // length, handed over with the next chunk that gets a record, so that the time axis keeps
    // its length and the loss shows: the consumer is behind, and waiting or allocating here
    // would stall the audio server instead. False when the buffer was dropped.
    bool push(std::span<const float> in, double atMs, bool clocked);

    // Consumer: hands every chunk in the ring to `visit(chunk, samples)`, oldest first. The
    // samples are valid for the call only.
    template <class Visit>
    void drain(Visit&& visit) {
        const uint64_t end = chunksIn_.load(std::memory_order_acquire);
        for (uint64_t chunk = chunksOut_.load(std::memory_order_relaxed); chunk != end; ++chunk) {
            const HandOffChunk c = next(chunk);
            visit(c, std::span<const float>(drained_));
        }
    }

  private:
    // Consumer: copies chunk `chunk` out of the ring into `drained_` and frees its slots.
    HandOffChunk next(uint64_t chunk);

    const uint64_t samples_;  // capacities, powers of two
    const uint64_t chunkSlots_;
    std::vector<float> ring_;  // slots owned by the cursors
    std::vector<HandOffChunk> chunks_;
    std::atomic<uint64_t> samplesIn_{0};   // written by the producer
    std::atomic<uint64_t> samplesOut_{0};  // written by the consumer
    std::atomic<uint64_t> chunksIn_{0};    // written by the producer
    std::atomic<uint64_t> chunksOut_{0};   // written by the consumer
    // Producer: dropped samples not yet recorded in a chunk (the chunk ring was full too).
    uint64_t pendingDrop_ = 0;
    double pendingDropAtMs_ = 0.0;
    bool pendingDropClocked_ = false;
#ifndef NDEBUG
    // The thread inside push, if any: the ring has one producer at a time. The producer may
    // change while capture is stopped (the microphone hands over its partial buffer from the
    // thread that stops it), so the check is that two threads are never inside at once.
    std::atomic<std::thread::id> producer_{};
#endif
    std::vector<float> drained_;  // consumer: one chunk out of the ring
};

}  // namespace tern
