// Accumulation runs on the writer's queue so capture threads only convert and hand over;
// encoding runs on the thread that finishes a segment, so appends go on meanwhile.
#include "stream/stream_writer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "base/constants.h"
#include "base/events.h"
#include "platform/aac_halves.h"
#include "platform/clock.h"
#include "stream/levels.h"
#include "stream/segment_encoder.h"
#include "stream/spool.h"

namespace tern {

namespace {

// Capacities of the hand-off rings, powers of two: 5.4 s of samples, so that the writer's queue
// may stall that long on the disk (a slow fdatasync) before a buffer is dropped, and chunk
// records for buffers down to 32 samples.
constexpr uint64_t kRingSamples = uint64_t{1} << 17;
constexpr uint64_t kRingChunks = 4096;
// The spool is written out when this much is in memory, and at least every kFlushEveryMs.
constexpr size_t kFlushSamples = 24000;
constexpr double kFlushEveryMs = 500.0;
// fdatasync cadence: a power cut loses at most this much, and an idle laptop disk may sleep.
constexpr double SPOOL_SYNC_MS = 5000.0;

}  // namespace

// The hand-off fields are shared by the capture thread and the queue as their comments say;
// every other field is touched only on the writer's queue.
struct StreamWriter::State {
    // Converted buffers reach the queue through single-producer rings without locking,
    // allocating or waking the queue; the queue drains them on its flush timer and before
    // anything reads the accumulation.
    struct Chunk {
        uint64_t count = 0;    // samples in the ring
        double atMs = 0.0;     // end of its last sample
        bool clocked = false;  // atMs is read from the graph's clock, not the arrival
        // Samples dropped just before it because the ring was full, the last of them at
        // droppedAtMs: the queue puts silence of their length in their place.
        uint64_t dropped = 0;
        double droppedAtMs = 0.0;
    };
    std::vector<float> ring = std::vector<float>(kRingSamples);  // slots owned by the cursors
    std::vector<Chunk> chunks = std::vector<Chunk>(kRingChunks);
    std::atomic<uint64_t> samplesIn{0};   // written by the capture thread
    std::atomic<uint64_t> samplesOut{0};  // written by the queue
    std::atomic<uint64_t> chunksIn{0};    // written by the capture thread
    std::atomic<uint64_t> chunksOut{0};   // written by the queue
    // Capture thread: dropped samples not yet recorded in a chunk (the chunk ring was full too).
    uint64_t pendingDrop = 0;
    double pendingDropAtMs = 0.0;
#ifndef NDEBUG
    // The thread inside push, if any: the rings have one producer at a time. The producer may
    // change while capture is stopped (the microphone hands over its partial buffer from the
    // thread that stops it), so the check is that two threads are never inside at once.
    std::atomic<std::thread::id> producer{};
#endif
    std::vector<float> drained;  // queue: one chunk out of the ring
    // The gate, which any thread may narrow without waiting: read by the capture thread before
    // a push and by the queue as it drains. A sample is taken in when its time is at or before
    // both `sealMs` (the stop: for good) and `closedFromMs` (a pause), and at or after
    // `openFromMs`. A pause sets `closedFromMs`; its take sets `openFromMs` to infinity on the
    // queue; a resume, on the queue, sets `openFromMs` and then reopens `closedFromMs`, so no
    // reader ever sees a wider gate than either state allows.
    std::atomic<double> sealMs{std::numeric_limits<double>::infinity()};
    std::atomic<double> closedFromMs{std::numeric_limits<double>::infinity()};
    std::atomic<double> openFromMs{-std::numeric_limits<double>::infinity()};

    // How many of `count` samples, the last of which ends at `atMs`, fall before the gate opens
    // (`head`) and after it closes (`tail`).
    struct Outside {
        size_t head = 0;
        size_t tail = 0;
    };
    Outside outsideGate(size_t count, double atMs) const {
        const double upper = std::min(sealMs.load(std::memory_order_acquire),
                                      closedFromMs.load(std::memory_order_acquire));
        const double lower = openFromMs.load(std::memory_order_acquire);
        auto countOf = [count](double ms) {
            const double n = std::ceil(ms * (OUT_RATE / 1000.0) - 1e-9);
            return n >= static_cast<double>(count) ? count : static_cast<size_t>(n);
        };
        Outside out;
        if (atMs > upper) out.tail = countOf(atMs - upper);
        const double startMs = atMs - 1000.0 * static_cast<double>(count) / OUT_RATE;
        if (startMs < lower) out.head = std::min(countOf(lower - startMs), count - out.tail);
        return out;
    }

    // The part of `in`, whose last sample ends at `atMs`, that the gate lets in; `atMs`
    // becomes the end of what is kept.
    std::span<const float> inGate(std::span<const float> in, double& atMs) const {
        const Outside out = outsideGate(in.size(), atMs);
        if (out.head == 0 && out.tail == 0) return in;
        atMs -= 1000.0 * static_cast<double>(out.tail) / OUT_RATE;
        return in.subspan(out.head, in.size() - out.head - out.tail);
    }

    // Capture thread. A buffer that does not fit is dropped and recorded as a span of silence
    // of its length, so that the time axis keeps its length and the loss shows in gapMs: the
    // queue is behind, and waiting or allocating here would stall the audio server instead.
    // False when the buffer was dropped.
    bool push(std::span<const float> in, double atMs, bool clocked) {
#ifndef NDEBUG
        std::thread::id none{};
        const bool alone = producer.compare_exchange_strong(none, std::this_thread::get_id());
        assert(alone && "two threads produce into one hand-off ring");
        struct Leave {
            std::atomic<std::thread::id>& producer;
            ~Leave() { producer.store(std::thread::id{}); }
        } leave{producer};
        (void)alone;
#endif
        const uint64_t chunk = chunksIn.load(std::memory_order_relaxed);
        const uint64_t head = samplesIn.load(std::memory_order_relaxed);
        const bool fits =
            head + in.size() - samplesOut.load(std::memory_order_acquire) <= kRingSamples;
        if (!fits) {
            pendingDrop += in.size();
            pendingDropAtMs = atMs;
        }
        // No chunk record free: the drop waits for the next chunk that gets one.
        if (chunk - chunksOut.load(std::memory_order_acquire) >= kRingChunks) {
            if (fits) {
                pendingDrop += in.size();
                pendingDropAtMs = atMs;
            }
            return false;
        }
        Chunk c;
        c.dropped = pendingDrop;
        c.droppedAtMs = pendingDropAtMs;
        pendingDrop = 0;
        if (fits) {
            const size_t at = head & (kRingSamples - 1);
            const size_t first = std::min<size_t>(in.size(), kRingSamples - at);
            std::copy_n(in.begin(), first, ring.begin() + static_cast<ptrdiff_t>(at));
            std::copy(in.begin() + static_cast<ptrdiff_t>(first), in.end(), ring.begin());
            c.count = in.size();
            c.atMs = atMs;
            c.clocked = clocked;
            samplesIn.store(head + in.size(), std::memory_order_release);
        }
        chunks[chunk & (kRingChunks - 1)] = c;
        chunksIn.store(chunk + 1, std::memory_order_release);
        return fits;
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
            if (c.dropped > 0) {
                // The silence standing in for dropped samples is cut at the gate like they are.
                const Outside out = outsideGate(static_cast<size_t>(c.dropped), c.droppedAtMs);
                const uint64_t keep = c.dropped - out.head - out.tail;
                if (keep > 0) addDropped(keep, c.droppedAtMs - 1000.0 * out.tail / OUT_RATE);
            }
            double atMs = c.atMs;
            const std::span<const float> kept = inGate(drained, atMs);
            if (!kept.empty()) add(kept, atMs, c.clocked);
        }
        if (live) live->flush(false);
    }

    const std::string stream;
    const DirectoryRef dir;

    // The segment in progress. Its samples go to the spool; `unwritten` holds those not yet
    // written out, which stay in memory for as long as the disk refuses them.
    std::unique_ptr<SpoolWriter> spool;
    std::vector<float> unwritten;
    bool headerDirty = false;
    bool unsynced = false;
    double lastSyncMs = 0.0;
    int64_t nextIndex = 0;  // the segment the current samples become
    int64_t period = 0;     // takes so far
    LevelAccumulator segmentLevels;

    std::optional<double> startMono;
    double zeroRun = 0.0;  // seconds
    bool blockedInSegment = false;
    std::vector<float> levelWindow;  // incoming samples since the last takeLevel
    std::optional<double> lastEnd;
    double gapMs = 0.0;
    // Where the previous segment's samples end on the mono clock, until the next segment begins.
    std::optional<double> previousEnd;
    uint64_t inSegment = 0;  // samples of the segment in progress
    std::unique_ptr<LiveAudio> live;
    // Set before the queue runs anything; reset by the writer's last flush.
    std::shared_ptr<ProgressiveEncoder> ahead;
    bool aheadGainStage = false;

    State(std::string streamIn, DirectoryRef dirIn, std::unique_ptr<LiveAudio> liveIn)
        : stream(std::move(streamIn)), dir(std::move(dirIn)), live(std::move(liveIn)) {}

    SpoolHeader header() const {
        SpoolHeader h;
        h.stream = stream;
        h.index = nextIndex;
        h.period = period;
        h.startMs = startMono.value_or(0.0);
        h.gapMs = gapMs;
        h.blocked = blockedInSegment;
        return h;
    }

    void segmentSamples(std::span<const float> in) {
        unwritten.insert(unwritten.end(), in.begin(), in.end());
        inSegment += in.size();
        segmentLevels.add(in);
        if (unwritten.size() >= kFlushSamples) flush();
    }

    void segmentZeros(size_t count) {
        static const std::vector<float> zeros(kFlushSamples, 0.0f);
        while (count > 0) {
            const size_t n = std::min(count, zeros.size());
            segmentSamples(std::span<const float>(zeros.data(), n));
            count -= n;
        }
    }

    // Writes what is in memory to the spool, and makes it durable every SPOOL_SYNC_MS.
    void flush() {
        if (!startMono) return;
        if (!spool) {
            spool = std::make_unique<SpoolWriter>(FileAt{dir, spoolFileName(stream, nextIndex)},
                                                  header());
            headerDirty = false;
        }
        if (!spool->ok()) return;
        if (!unwritten.empty()) {
            const size_t n = spool->append(unwritten);
            unwritten.erase(unwritten.begin(), unwritten.begin() + static_cast<ptrdiff_t>(n));
            if (n > 0) unsynced = true;
        }
        if (headerDirty && spool->writeHeader(header())) {
            headerDirty = false;
            unsynced = true;
        }
        const double now = monoMs();
        if (unsynced && now - lastSyncMs >= SPOOL_SYNC_MS && spool->sync()) {
            lastSyncMs = now;
            unsynced = false;
        }
        offerAhead();
    }

    // Hands what the spool holds to the encoder ahead, which wakes only every few seconds of
    // audio. With a gain stage it gives up on the segment as soon as the levels so far would
    // have the gain change the samples: the file would then only be thrown away at the cut.
    void offerAhead() {
        if (!ahead || !spool || !spool->ok() || !ahead->due(period, spool->count())) return;
        if (aheadGainStage && micGain(segmentLevels.result()) != 1.0f) {
            ahead->abandon(period);
            return;
        }
        ahead->offer(period, nextIndex, spool->file(), spool->count());
    }

    // Silence for a hole of `gap` ms (at most GAP_FILL_MAX_MS), counted in gapMs.
    void fillGap(double gap) {
        const double fill = std::min(gap, GAP_FILL_MAX_MS);
        const auto zeros = static_cast<size_t>(roundHalfAway(OUT_RATE * (fill / 1000.0)));
        segmentZeros(zeros);
        gapMs += fill;
        headerDirty = true;
    }

    // The first span of a segment, starting at `start`. A cut only splits the stream's time
    // line: the segment begins where the previous one's samples end, unless a hole (`hole`, by
    // the rule of the span's timing) lies between; then it begins at the span, and the hole
    // lies between the two segments, in neither. So a stream's segments tile its time line,
    // and an overlap that the previous segment ran on with (placeClocked) carries over instead
    // of making the two overlap.
    void beginSegment(double start, bool hole) {
        startMono = previousEnd && !hole ? *previousEnd : start;
        previousEnd.reset();
    }

    // Fills a hole longer than GAP_FILL_MIN_MS before a span timed by its arrival that starts at
    // `start`; an overlap or a shorter hole is arrival jitter, and the span follows directly.
    void fillGapBefore(double start) {
        if (!startMono) beginSegment(start, !previousEnd || start - *previousEnd > GAP_FILL_MIN_MS);
        if (!lastEnd) return;
        const double gap = start - *lastEnd;
        if (gap > GAP_FILL_MIN_MS) fillGap(gap);
    }

    // Places a span timed by the graph's clock, from `start` to `end`. The hole is measured from
    // where the samples so far reach, so that the clock's own irregularities while the graph is
    // rearranged (a cycle stamped early, the next one late) add up instead of each passing
    // unnoticed: once they reach CLOCKED_GAP_FILL_MIN_MS they are filled. A span that follows
    // its clock time to within CLOCK_JITTER_MS takes its own end as the reference, so the slow
    // drift of a device's clock against ours never becomes silence.
    void placeClocked(double start, double end, double durMs) {
        if (!startMono) {
            const double gap = previousEnd ? start - *previousEnd : CLOCKED_GAP_FILL_MIN_MS;
            const bool hole = gap >= CLOCKED_GAP_FILL_MIN_MS;
            beginSegment(start, hole);
            // As inside a segment: within the jitter or after a hole the span's clock end is the
            // reference, otherwise its samples run on from where the previous ones end.
            lastEnd = hole || std::abs(gap) <= CLOCK_JITTER_MS ? end : *startMono + durMs;
            return;
        }
        if (!lastEnd) {
            lastEnd = end;
            return;
        }
        const double gap = start - *lastEnd;
        if (gap >= CLOCKED_GAP_FILL_MIN_MS) {
            fillGap(gap);
            lastEnd = end;
        } else if (std::abs(gap) <= CLOCK_JITTER_MS) {
            lastEnd = end;
        } else {
            // Audio was never dropped to make up for an overlap; the samples run on from here.
            lastEnd = *lastEnd + durMs;
        }
    }

    // Samples the full ring dropped, the last of them arriving at `atMs`: silence of their
    // exact length, counted in gapMs whatever its length, so the samples after them keep their
    // place in time. The meter and the silence run never saw them, so neither counts them.
    void addDropped(uint64_t count, double atMs) {
        const double ms = 1000.0 * static_cast<double>(count) / OUT_RATE;
        fillGapBefore(atMs - ms);
        segmentZeros(static_cast<size_t>(count));
        gapMs += ms;
        headerDirty = true;
        lastEnd = atMs;
    }

    void add(std::span<const float> incoming, double atMs, bool clocked = false) {
        const double dur = static_cast<double>(incoming.size()) / OUT_RATE;
        if (clocked) {
            placeClocked(atMs - 1000.0 * dur, atMs, 1000.0 * dur);
        } else {
            fillGapBefore(atMs - 1000.0 * dur);
            lastEnd = atMs;
        }
        // Live samples sit where the segment file holds them, on the segment's own start rather
        // than its listed whole millisecond: a cut only splits the time line, so the live time
        // runs on across it by exactly the samples sent.
        if (live) {
            live->add(incoming, *startMono + 1000.0 * static_cast<double>(inSegment) / OUT_RATE);
        }
        segmentSamples(incoming);
        levelWindow.insert(levelWindow.end(), incoming.begin(), incoming.end());
        // NaN compares unequal to 0, so it breaks a silence run like any audible sample.
        const bool allZero =
            std::all_of(incoming.begin(), incoming.end(), [](float s) { return s == 0.0f; });
        zeroRun = allZero ? zeroRun + dur : 0.0;
    }

    Take take() {
        drain();
        flush();
        // The cut ends the segment: its live samples go out with it.
        if (live) live->flush();
        inSegment = 0;
        Take out;
        out.index = nextIndex;
        out.period = period;
        out.start = startMono;
        out.blocked = blockedInSegment;
        out.gapMs = gapMs;
        out.levels = segmentLevels.result();
        if (spool && spool->count() > 0) {
            out.spool = spool->file();
            out.spooled = spool->count();
            // The cut reads the spool at once; the durable copy is the segment file.
        } else if (spool && spool->ok()) {
            // Nothing reached it: the samples are all held in memory.
            removeAt(*dir, spool->file().name);
        }
        out.held = std::move(unwritten);
        if (startMono) {
            previousEnd = *startMono + 1000.0 * static_cast<double>(out.sampleCount()) / OUT_RATE;
        }
        spool.reset();
        unwritten = {};
        headerDirty = false;
        unsynced = false;
        segmentLevels = {};
        if (startMono) ++nextIndex;
        ++period;
        startMono.reset();
        blockedInSegment = false;
        gapMs = 0.0;
        lastEnd.reset();
        return out;
    }
};

std::vector<float> Take::readSamples() const {
    std::vector<float> out(sampleCount());
    if (spooled > 0) {
        SpoolReader reader(spool, spooled);
        size_t at = 0;
        while (size_t n = reader.read(std::span<float>(out).subspan(at)))
            at += n;
    }
    std::copy(held.begin(), held.end(), out.begin() + static_cast<ptrdiff_t>(spooled));
    return out;
}

std::optional<Take> takeFromSpool(const FileAt& spool, std::string* problem, uint64_t* replaced) {
    const auto info = readSpoolInfo(spool, problem);
    if (!info) return std::nullopt;
    Take take;
    take.index = info->header.index;
    take.period = info->header.period;
    take.spool = spool;
    take.spooled = info->count;
    take.blocked = info->header.blocked;
    take.echoCancelled = info->header.echoCancelled;
    take.gapMs = info->header.gapMs;
    if (info->count > 0) take.start = info->header.startMs;
    LevelAccumulator acc;
    SpoolReader reader(spool, info->count);
    std::vector<float> chunk(ENCODE_CHUNK_FRAMES);
    while (size_t n = reader.read(chunk))
        acc.add(std::span<const float>(chunk.data(), n));
    take.levels = acc.result();
    if (replaced) *replaced = reader.replaced();
    return take;
}

FinishedSegment encodeTake(const std::string& stream, const DirectoryRef& dir, const Take& take,
                           bool applyGain, AacEncoder encoder, const AudioFileOpener& open,
                           ProgressiveEncoder::Begun* begun, SerialQueue* aside) {
    const float gain = applyGain ? micGain(take.speakerLevels.value_or(take.levels)) : 1.0f;
    const FileAt file{dir, segmentFileName(stream, take.index)};
    std::optional<EncodedFile> encoded;
    if (begun && begun->writer && gain == 1.0f && take.held.empty() && !take.echoCancelled &&
        begun->written <= take.spooled) {
        try {
            SpoolReader rest(take.spool, take.spooled, begun->written);
            encoded = finishFile([&](std::span<float> out) { return rest.read(out); }, file,
                                 *begun->writer);
        } catch (const std::exception&) {
            // The whole take is encoded again below, from its spool as ever.
        }
    }
    // A file begun ahead and not finished goes here, with its temporary name.
    if (begun) begun->writer.reset();
    if (!encoded && aside && take.held.empty() && take.spooled >= HALVES_MIN_SAMPLES &&
        encoder != AacEncoder::VisualOn) {
        // Each half reads the spool with a reader of its own, gain applied chunk by chunk.
        auto cursor = [&take, gain](uint64_t from) -> SampleCursor {
            auto reader = std::make_shared<SpoolReader>(take.spool, take.spooled, from);
            return [reader, gain](std::span<float> out) {
                const size_t n = reader->read(out);
                if (gain > 1.0f) tern::applyGain(out.first(n), gain);
                return n;
            };
        };
        try {
            const uint64_t payload = writeAacFileInHalves(file, segmentFileSettings(encoder),
                                                          take.spooled, cursor, *aside);
            encoded = EncodedFile{fileSha256Base64(file, false), payload};
        } catch (const std::exception&) {
            // Encoded in one piece below, as ever.
        }
    }
    if (!encoded) {
        std::optional<SpoolReader> reader;
        if (take.spooled > 0) reader.emplace(take.spool, take.spooled);
        size_t heldAt = 0;
        auto source = [&](std::span<float> out) {
            size_t n = reader ? reader->read(out) : 0;
            if (n == 0) {
                n = std::min(out.size(), take.held.size() - heldAt);
                std::copy_n(take.held.begin() + static_cast<ptrdiff_t>(heldAt), n, out.begin());
                heldAt += n;
            }
            // Chunk by chunk, as read: a segment is never in memory whole.
            if (gain > 1.0f) tern::applyGain(out.first(n), gain);
            return n;
        };
        encoded = encodeFile(source, file, encoder, open);
    }
    FinishedSegment seg;
    seg.sha256Base64 = encoded->sha256Base64;
    seg.stream = stream;
    seg.index = take.index;
    seg.path = file.string();
    seg.deviceStartMs = roundHalfAway(take.start.value_or(0.0));
    seg.durationMs = static_cast<int64_t>(
        roundHalfAway(static_cast<double>(take.sampleCount()) / OUT_RATE * 1000.0));
    seg.level = take.levels.loud;
    seg.gain = gain;
    seg.gapMs = static_cast<int64_t>(roundHalfAway(take.gapMs));
    seg.period = take.period;
    seg.blocked = take.blocked;
    seg.spool = take.spool;
    if (take.sampleCount() > 0) {
        seg.payloadBitRate = 8.0 * static_cast<double>(encoded->payloadBytes) * OUT_RATE /
                             static_cast<double>(take.sampleCount());
    }
    return seg;
}

SpoolHeader spoolHeaderOf(const std::string& stream, const Take& take) {
    SpoolHeader h;
    h.stream = stream;
    h.index = take.index;
    h.period = take.period;
    h.startMs = take.start.value_or(0.0);
    h.gapMs = take.gapMs;
    h.blocked = take.blocked;
    h.echoCancelled = take.echoCancelled;
    return h;
}

void removeSpool(const FinishedSegment& segment) {
    if (segment.spool.empty()) return;
    removeAt(*segment.spool.dir, segment.spool.name);
}

StreamWriter::StreamWriter(std::string stream, const std::filesystem::path& dir,
                           TimerScheduler& timers)
    : StreamWriter(std::move(stream), Directory::open(dir), timers) {}

StreamWriter::StreamWriter(std::string stream, DirectoryRef dir, TimerScheduler& timers,
                           std::shared_ptr<BitBudgetGuard> guard, std::unique_ptr<LiveAudio> live,
                           const EncodeAhead& ahead)
    : stream_(std::move(stream)),
      dir_(std::move(dir)),
      guard_(guard ? std::move(guard) : std::make_shared<BitBudgetGuard>()),
      aside_(ahead.aside),
      state_(std::make_shared<State>(stream_, dir_, std::move(live))),
      queue_("tern-recorder." + stream_) {
    if (ahead.queue != nullptr) {
        ahead_ = std::make_shared<ProgressiveEncoder>(stream_, *ahead.queue, guard_);
        state_->ahead = ahead_;
        state_->aheadGainStage = ahead.gainStage;
    }
    // The timer drains the ring on the queue's own cadence, so the capture thread never has to
    // ask for it. The raw pointer keeps the timer's task allocation-free; the timer goes before
    // the queue and the state do.
    flushTimer_ = std::make_unique<RepeatingTimer>(
        queue_, kFlushEveryMs,
        [state = state_.get()] {
            state->drain();
            state->flush();
        },
        false, timers);
}

StreamWriter::~StreamWriter() {
    flushTimer_->cancel();
    // What is still in memory goes to the spool, where a later recovery finds it; nothing more
    // is encoded ahead.
    queue_.sync([this] {
        state_->ahead.reset();
        state_->drain();
        state_->flush();
    });
}

bool StreamWriter::prepare(const PcmFormat& format) {
    return resampler_.prepare(format);
}

void StreamWriter::append(const PcmBuffer& buffer, double firstFrameMs, double arrivalMs) {
    const PcmFormat& format = buffer.format();
    if (!(format.sampleRate > 0.0)) return;
    const double endMs =
        firstFrameMs + 1000.0 * static_cast<double>(buffer.frameLength()) / format.sampleRate;
    if (std::isfinite(endMs) && std::abs(endMs - arrivalMs) <= CLOCK_TRUST_MS) {
        appendStamped(buffer, endMs, true);
    } else {
        appendStamped(buffer, arrivalMs, false);
    }
}

void StreamWriter::append(const PcmBuffer& buffer, double atMs) {
    appendStamped(buffer, atMs, false);
}

void StreamWriter::appendStamped(const PcmBuffer& buffer, double atMs, bool clocked) {
    // A format the capture set-up did not prepare would need a converter built here; such a
    // buffer is dropped like any other that cannot be read.
    const PcmFormat& format = buffer.format();
    if (!resampler_.preparedFor(format) || !(format.sampleRate > 0.0)) return;
    const uint32_t frames = buffer.frameLength();
    const uint32_t piece = MonoResampler::pieceFrames(format.sampleRate);
    State& s = *state_;
    // A buffer wholly outside the gate (after the seal, in a pause) is not even converted.
    const double startMs = atMs - 1000.0 * static_cast<double>(frames) / format.sampleRate;
    if (startMs >= std::min(s.sealMs.load(std::memory_order_acquire),
                            s.closedFromMs.load(std::memory_order_acquire)) ||
        atMs < s.openFromMs.load(std::memory_order_acquire)) {
        leftOut_ = true;
        return;
    }
    if (leftOut_) {
        // The converter's filter still holds the end of the last buffer left out: audio of the
        // pause that would otherwise come out at the start of this one.
        resampler_.clearHistory(format);
        leftOut_ = false;
    }
    for (uint32_t at = 0; at < frames;) {
        const uint32_t n = std::min(piece, frames - at);
        at += n;
        const std::span<const float> converted = resampler_.convertPiece(buffer, at - n, n);
        // Each piece is stamped with the time of its own last frame.
        double pieceEndMs = atMs - 1000.0 * static_cast<double>(frames - at) / format.sampleRate;
        const std::span<const float> kept = s.inGate(converted, pieceEndMs);
        if (kept.empty()) continue;
        s.push(kept, pieceEndMs, clocked);
    }
}

void StreamWriter::appendSamples(std::vector<float> samples, double atMs) {
    if (samples.empty()) return;
    // Waits for the queue, so the samples land after everything appended before, ring included.
    queue_.sync([&] {
        state_->drain();
        const std::span<const float> kept = state_->inGate(samples, atMs);
        if (!kept.empty()) state_->add(kept, atMs);
        if (state_->live) state_->live->flush(false);
    });
}

void StreamWriter::seal(double atMs) {
    // Only ever earlier: a second seal cannot let samples back in.
    double current = state_->sealMs.load(std::memory_order_acquire);
    while (atMs < current &&
           !state_->sealMs.compare_exchange_weak(current, atMs, std::memory_order_acq_rel)) {
    }
}

void StreamWriter::pause(double atMs) {
    state_->closedFromMs.store(atMs, std::memory_order_release);
}

void StreamWriter::resume(double atMs) {
    queue_.sync([&] {
        state_->openFromMs.store(atMs, std::memory_order_release);
        state_->closedFromMs.store(std::numeric_limits<double>::infinity(),
                                   std::memory_order_release);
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
        if (!state_->blockedInSegment) state_->headerDirty = true;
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

Take StreamWriter::take(bool shut) {
    Take out;
    queue_.sync([&] {
        out = state_->take();
        if (shut) {
            state_->openFromMs.store(std::numeric_limits<double>::infinity(),
                                     std::memory_order_release);
        }
    });
    return out;
}

void StreamWriter::forgetFailed() {
    if (pending_.empty()) return;
    const int64_t first = pending_.front().index;
    pending_.clear();
    queue_.sync([&] { state_->nextIndex = first; });
}

uint64_t StreamWriter::spoolPending() {
    uint64_t left = 0;
    for (Take& t : pending_) {
        if (!t.held.empty()) {
            const bool fresh = t.spool.empty();
            const FileAt file = fresh ? FileAt{dir_, spoolFileName(stream_, t.index)} : t.spool;
            const SpoolHeader header = spoolHeaderOf(stream_, t);
            SpoolWriter spool =
                fresh ? SpoolWriter(file, header) : SpoolWriter(file, header, t.spooled);
            if (spool.ok()) {
                t.spool = file;
                // Counted only once durable; a later try rewrites anything past them.
                const size_t n = spool.append(t.held);
                if (n > 0 && spool.sync()) {
                    t.spooled += n;
                    t.held.erase(t.held.begin(), t.held.begin() + static_cast<ptrdiff_t>(n));
                }
            }
        }
        left += t.held.size();
    }
    return left;
}

std::vector<std::string> StreamWriter::pendingSpools() const {
    std::vector<std::string> names;
    for (const Take& t : pending_) {
        if (!t.spool.empty()) names.push_back(t.spool.name);
    }
    return names;
}

FinishResult StreamWriter::finish(Take take, bool applyGain) {
    FinishResult result;
    result.blocked = take.blocked;
    if (take.start && take.sampleCount() > 0) pending_.push_back(std::move(take));
    std::vector<Take> failed;
    for (Take& t : pending_) {
        try {
            const AacEncoder encoder = guard_->encoder();
            std::optional<ProgressiveEncoder::Begun> begun;
            if (ahead_) begun = ahead_->claim(t.period, t.index, t.spool, t.spooled, encoder);
            result.segments.push_back(encodeTake(stream_, dir_, t, applyGain, encoder,
                                                 openAacFileForWriting, begun ? &*begun : nullptr,
                                                 aside_));
            guard_->judge(result.segments.back());
        } catch (const std::exception& e) {
            // The spool stays: the segment is tried again at the next cut and stays recoverable.
            emitError("encode_failed",
                      stream_ + " segment " + std::to_string(t.index) + ": " + e.what());
            failed.push_back(std::move(t));
        }
    }
    pending_ = std::move(failed);
    return result;
}

}  // namespace tern
