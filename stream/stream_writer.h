// Per-stream accumulation on its own serial queue: time axis, gap filling, silence run, meter,
// and the turn of a cut into an encoded, hashed, gain-adjusted segment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/pcm.h"
#include "stream/finished_segment.h"
#include "stream/mono_resampler.h"

namespace tern {

// What `take` hands out of a writer: the segment period's samples and its figures.
struct Take {
    std::vector<float> samples;
    std::optional<double> start;
    bool blocked = false;
    double gapMs = 0.0;
};

struct FinishResult {
    std::optional<FinishedSegment> segment;
    bool blocked = false;
};

class StreamWriter {
  public:
    StreamWriter(std::string stream, std::filesystem::path dir);
    ~StreamWriter();
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    const std::string& stream() const { return stream_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Capture thread: converts to 24 kHz mono here, then hands over without waiting, locking or
    // (for buffers that fit the hand-off ring) allocating. `atMs` is the arrival time of the
    // buffer's last sample. One capture thread at a time per writer.
    void append(const PcmBuffer& buffer, double atMs);
    // Queues samples already at 24 kHz mono; returns at once.
    void appendSamples(std::vector<float> samples, double atMs);

    // Reserves each segment's samples for cuts this many seconds apart up front: a growing
    // segment would otherwise hold its old and new storage at once on every doubling.
    void expectSegments(double seconds);

    // These hop synchronously onto the writer's queue and see every earlier append.
    double zeroedFor();
    std::optional<double> sinceLastMs(double nowMs);
    void markBlocked();
    double takeLevel();
    Take take();

    // Runs on the calling thread (it encodes); one caller at a time.
    FinishResult finish(Take take, bool applyGain);
    // Number of the next segment; read on the thread that calls `finish`.
    int64_t index() const { return index_; }

    // The writer's converter, for callers that convert buffers themselves (the self-test).
    MonoResampler& resampler() { return resampler_; }

  private:
    const std::string stream_;
    const std::filesystem::path dir_;
    MonoResampler resampler_;  // capture thread
    int64_t index_ = 0;        // thread that calls finish

    struct State;  // queue
    std::shared_ptr<State> state_;
    SerialQueue queue_;  // last: destroyed first, so no task outlives the state it touches
};

}  // namespace tern
