// Accumulation runs on the writer's queue so capture threads only convert and hand over;
// encoding runs on the thread that finishes a segment, so appends go on meanwhile.
#include "stream/stream_writer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "base/constants.h"
#include "base/events.h"
#include "stream/levels.h"
#include "stream/segment_encoder.h"

namespace tern {

namespace {

// Capacities of the hand-off rings, powers of two: 1.36 s of samples, far more than the writer's
// readers leave undrained in a recording, and chunk records for buffers down to 64 samples.
constexpr uint64_t kRingSamples = uint64_t{1} << 15;
constexpr uint64_t kRingChunks = 512;

}  // namespace

// The hand-off fields are shared by the capture thread and the queue as their comments say;
// every other field is touched only on the writer's queue.
struct StreamWriter::State {
    // Converted buffers reach the queue through single-producer rings without allocating or
    // waking the queue; the queue drains them before anything reads the accumulation.
    struct Chunk {
        uint64_t count = 0;
        double atMs = 0.0;
    };
    std::vector<float> ring = std::vector<float>(kRingSamples);  // slots owned by the cursors
    std::vector<Chunk> chunks = std::vector<Chunk>(kRingChunks);
    std::atomic<uint64_t> samplesIn{0};   // written by the capture thread
    std::atomic<uint64_t> samplesOut{0};  // written by the queue
    std::atomic<uint64_t> chunksIn{0};    // written by the capture thread
    std::atomic<uint64_t> chunksOut{0};   // written by the queue
    // Appends queued as tasks and not yet run; while any is, later buffers queue too, so that
    // a drain never puts ring samples ahead of an earlier queued append.
    std::atomic<int> queuedAppends{0};
    std::atomic<bool> drainQueued{false};
    std::vector<float> drained;  // queue: one chunk out of the ring

    // Capture thread. False when the ring lacks room or queued appends are pending.
    bool push(std::span<const float> in, double atMs) {
        if (queuedAppends.load(std::memory_order_acquire) != 0) return false;
        const uint64_t head = samplesIn.load(std::memory_order_relaxed);
        const uint64_t chunk = chunksIn.load(std::memory_order_relaxed);
        if (head + in.size() - samplesOut.load(std::memory_order_acquire) > kRingSamples ||
            chunk - chunksOut.load(std::memory_order_acquire) >= kRingChunks) {
            return false;
        }
        const size_t at = head & (kRingSamples - 1);
        const size_t first = std::min<size_t>(in.size(), kRingSamples - at);
        std::copy_n(in.begin(), first, ring.begin() + static_cast<ptrdiff_t>(at));
        std::copy(in.begin() + static_cast<ptrdiff_t>(first), in.end(), ring.begin());
        chunks[chunk & (kRingChunks - 1)] = Chunk{in.size(), atMs};
        samplesIn.store(head + in.size(), std::memory_order_release);
        chunksIn.store(chunk + 1, std::memory_order_release);
        return true;
    }

    // Capture thread: whether the ring is past half full, so a drain should be queued.
    bool ringFilling() const {
        return samplesIn.load(std::memory_order_relaxed) -
                   samplesOut.load(std::memory_order_acquire) >
               kRingSamples / 2;
    }

    // Queue: moves every chunk in the ring into the accumulation, oldest first.
    void drain() {
        const uint64_t end = chunksIn.load(std::memory_order_acquire);
        uint64_t chunk = chunksOut.load(std::memory_order_relaxed);
        uint64_t tail = samplesOut.load(std::memory_order_relaxed);
        for (; chunk != end; ++chunk) {
            const Chunk c = chunks[chunk & (kRingChunks - 1)];
            const size_t at = tail & (kRingSamples - 1);
            const size_t first = std::min<size_t>(c.count, kRingSamples - at);
            drained.assign(ring.begin() + static_cast<ptrdiff_t>(at),
                           ring.begin() + static_cast<ptrdiff_t>(at + first));
            drained.insert(drained.end(), ring.begin(),
                           ring.begin() + static_cast<ptrdiff_t>(c.count - first));
            tail += c.count;
            samplesOut.store(tail, std::memory_order_release);
            chunksOut.store(chunk + 1, std::memory_order_release);
            add(drained, c.atMs);
        }
    }

    std::vector<float> samples;  // current segment, gap fill included
    size_t segmentCapacity = 0;  // reserved for each segment, so it never grows by copying
    std::optional<double> startMono;
    double zeroRun = 0.0;  // seconds
    bool blockedInSegment = false;
    std::vector<float> levelWindow;  // incoming samples since the last takeLevel
    std::optional<double> lastEnd;
    double gapMs = 0.0;

    void add(std::span<const float> incoming, double atMs) {
        const double dur = static_cast<double>(incoming.size()) / OUT_RATE;
        const double start = atMs - 1000.0 * dur;
        if (!startMono) startMono = start;
        if (lastEnd) {
            const double gap = start - *lastEnd;
            if (gap > GAP_FILL_MIN_MS) {
                const double fill = std::min(gap, GAP_FILL_MAX_MS);
                const auto zeros = static_cast<size_t>(roundHalfAway(OUT_RATE * (fill / 1000.0)));
                samples.insert(samples.end(), zeros, 0.0f);
                gapMs += fill;
            }
        }
        lastEnd = atMs;
        samples.insert(samples.end(), incoming.begin(), incoming.end());
        levelWindow.insert(levelWindow.end(), incoming.begin(), incoming.end());
        // NaN compares unequal to 0, so it breaks a silence run like any audible sample.
        const bool allZero =
            std::all_of(incoming.begin(), incoming.end(), [](float s) { return s == 0.0f; });
        zeroRun = allZero ? zeroRun + dur : 0.0;
    }
};

StreamWriter::StreamWriter(std::string stream, std::filesystem::path dir)
    : stream_(std::move(stream)),
      dir_(std::move(dir)),
      state_(std::make_shared<State>()),
      queue_("tern-recorder." + stream_) {}

StreamWriter::~StreamWriter() = default;

void StreamWriter::append(const PcmBuffer& buffer, double atMs) {
    const std::span<const float> converted = resampler_.convertView(buffer);
    if (converted.empty()) return;
    State& s = *state_;
    if (!s.push(converted, atMs)) {
        appendSamples({converted.begin(), converted.end()}, atMs);
        return;
    }
    // Readers drain as they go; only a ring that nobody reads for a while needs a task. The raw
    // pointer keeps the task allocation-free, and the queue goes before the state does.
    if (s.ringFilling() && !s.drainQueued.exchange(true, std::memory_order_acq_rel)) {
        queue_.async([state = &s] {
            state->drainQueued.store(false, std::memory_order_release);
            state->drain();
        });
    }
}

void StreamWriter::appendSamples(std::vector<float> samples, double atMs) {
    if (samples.empty()) return;
    state_->queuedAppends.fetch_add(1, std::memory_order_acq_rel);
    queue_.async([state = state_, incoming = std::move(samples), atMs] {
        state->drain();
        state->add(incoming, atMs);
        state->queuedAppends.fetch_sub(1, std::memory_order_acq_rel);
    });
}

void StreamWriter::expectSegments(double seconds) {
    // Cuts come a little late at times and gaps are filled: room for a few seconds more. Very
    // long segments grow as they go rather than claim their whole span up front.
    constexpr double kMaxReservedSeconds = 300.0;
    const double reserved = std::clamp(seconds + 3.0, 0.0, kMaxReservedSeconds);
    const auto capacity = static_cast<size_t>(reserved * OUT_RATE);
    queue_.sync([&] {
        state_->segmentCapacity = capacity;
        state_->samples.reserve(capacity);
    });
}

double StreamWriter::zeroedFor() {
    double value = 0.0;
    queue_.sync([&] {
        state_->drain();
        value = state_->zeroRun;
    });
    return value;
}

std::optional<double> StreamWriter::sinceLastMs(double nowMs) {
    std::optional<double> value;
    queue_.sync([&] {
        state_->drain();
        if (state_->lastEnd) value = nowMs - *state_->lastEnd;
    });
    return value;
}

void StreamWriter::markBlocked() {
    queue_.sync([&] {
        state_->drain();
        state_->blockedInSegment = true;
    });
}

double StreamWriter::takeLevel() {
    double value = -120.0;
    queue_.sync([&] {
        state_->drain();
        value = dbfs(rms(state_->levelWindow));
        // clear() keeps the capacity: the window refills at the same rate every meter period.
        state_->levelWindow.clear();
    });
    return value;
}

Take StreamWriter::take() {
    Take out;
    queue_.sync([&] {
        State& s = *state_;
        s.drain();
        out.samples = std::move(s.samples);
        out.start = s.startMono;
        out.blocked = s.blockedInSegment;
        out.gapMs = s.gapMs;
        s.samples = {};
        s.samples.reserve(s.segmentCapacity);
        s.startMono.reset();
        s.blockedInSegment = false;
        s.gapMs = 0.0;
        s.lastEnd.reset();
    });
    return out;
}

FinishResult StreamWriter::finish(Take take, bool applyGain) {
    FinishResult result;
    result.blocked = take.blocked;
    if (!take.start || take.samples.empty()) return result;

    std::vector<float>& samples = take.samples;
    const Levels lv = levels(samples);
    float gain = 1.0f;
    if (applyGain) gain = micGain(lv);
    if (gain > 1.0f) {
        // In place: a segment is never copied whole.
        tern::applyGain(samples, gain);
    }

    const std::filesystem::path file = dir_ / segmentFileName(stream_, index_);
    std::string digest;
    try {
        digest = encode(samples, file);
    } catch (const std::exception& e) {
        emitError("encode_failed",
                  stream_ + " segment " + std::to_string(index_) + ": " + e.what());
        return result;
    }

    FinishedSegment seg;
    seg.stream = stream_;
    seg.index = index_;
    seg.path = file.string();
    seg.sha256Base64 = std::move(digest);
    seg.deviceStartMs = roundHalfAway(*take.start);
    seg.durationMs = static_cast<int64_t>(
        roundHalfAway(static_cast<double>(samples.size()) / OUT_RATE * 1000.0));
    seg.level = lv.loud;
    seg.gain = gain;
    seg.gapMs = static_cast<int64_t>(roundHalfAway(take.gapMs));
    ++index_;
    result.segment = std::move(seg);
    return result;
}

}  // namespace tern
