// Accumulation runs on the writer's queue so capture threads only convert and hand over;
// encoding runs on the thread that finishes a segment, so appends go on meanwhile.
#include "stream/stream_writer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <span>
#include <utility>

#include "base/constants.h"
#include "platform/clock.h"
#include "platform/thread_annotations.h"
#include "stream/hand_off_ring.h"
#include "stream/levels.h"
#include "stream/sample_gate.h"
#include "stream/segment_spool.h"
#include "stream/timeline.h"

namespace tern {

namespace {

// The ring is drained and the spool written out at least this often.
constexpr double kFlushEveryMs = 500.0;

std::shared_ptr<ProgressiveEncoder> aheadFor(const std::string& stream, const EncodeAhead& ahead,
                                             const std::shared_ptr<BitBudgetGuard>& guard) {
    if (ahead.queue == nullptr || ahead.encodedSpool) return nullptr;
    return std::make_shared<ProgressiveEncoder>(stream, *ahead.queue, guard);
}

}  // namespace

// The ring and the gate are shared by the capture thread and the queue as their own comments
// say; every other field is touched only on the writer's queue.
struct StreamWriter::State {
    // Converted buffers reach the queue without locking, allocating or waking it; the queue
    // drains them on its flush timer and before anything reads the accumulation.
    HandOffRing ring;
    SampleGate gate;

    Timeline timeline;
    SegmentSpool spool;
    double zeroRun = 0.0;            // seconds of digital silence just taken in
    std::vector<float> levelWindow;  // incoming samples since the last takeLevel
    std::vector<float> held;         // the head the last span left out (Placement::dropHead)
    std::unique_ptr<LiveAudio> live;

    State(const std::string& stream, const DirectoryRef& dir, std::unique_ptr<LiveAudio> liveIn,
          std::shared_ptr<ProgressiveEncoder> ahead, bool gainStage, SpoolForm form,
          std::shared_ptr<BitBudgetGuard> encodeAs)
        : spool(stream, dir, monoMs, std::move(ahead), gainStage, form, std::move(encodeAs)),
          live(std::move(liveIn)) {}

    // Moves every chunk in the ring into the accumulation, oldest first, through the gate.
    void drain() {
        ring.drain([this](const HandOffChunk& c, std::span<const float> samples) {
            if (c.dropped > 0) {
                // The silence standing in for dropped samples is cut at the gate like they are.
                const SampleGate::Outside out =
                    gate.outside(static_cast<size_t>(c.dropped), c.droppedAtMs);
                const uint64_t keep = c.dropped - out.head - out.tail;
                if (keep > 0) {
                    addLost(keep, c.droppedAtMs - 1000.0 * out.tail / OUT_RATE, c.droppedClocked);
                }
            }
            double atMs = c.atMs;
            const std::span<const float> kept = gate.inGate(samples, atMs);
            if (!kept.empty()) add(kept, atMs, c.clocked);
        });
        if (live) live->flush(false);
    }

    // The segment side of a placement: its start, the held samples it puts back and the
    // silence before the span. Held samples it does not put back repeated placed audio.
    void enter(const Placement& placed) {
        if (placed.beginsSegment) spool.begin(placed.segmentStart);
        if (placed.restoresHeld) keep(placed, held);
        held.clear();
        if (placed.filledMs > 0.0 || placed.zerosBefore > 0) spool.setGapMs(timeline.gapMs());
        spool.addZeros(placed.zerosBefore);
    }

    // Samples the full ring dropped, the last of them at `atMs`. The meter and the silence run
    // never saw them, so neither counts them.
    void addLost(uint64_t count, double atMs, bool clocked) {
        enter(timeline.placeLost(count, atMs, clocked));
    }

    void add(std::span<const float> incoming, double atMs, bool clocked = false) {
        const Placement placed = timeline.place({incoming.size(), atMs, clocked});
        enter(placed);
        const size_t head = std::min<size_t>(placed.dropHead, incoming.size());
        held.assign(incoming.begin(), incoming.begin() + static_cast<ptrdiff_t>(head));
        keep(placed, incoming.subspan(head));
    }

    // Samples placed in the segment, as the meter, the silence run and live audio see them.
    void keep(const Placement& placed, std::span<const float> incoming) {
        if (incoming.empty()) return;
        // Live samples sit where the segment file holds them, on the segment's own start rather
        // than its listed whole millisecond: a cut only splits the time line, so the live time
        // runs on across it by exactly the samples sent.
        if (live) {
            live->add(incoming,
                      placed.segmentStart + 1000.0 * static_cast<double>(spool.count()) / OUT_RATE);
        }
        spool.add(incoming);
        levelWindow.insert(levelWindow.end(), incoming.begin(), incoming.end());
        // NaN compares unequal to 0, so it breaks a silence run like any audible sample.
        const bool allZero =
            std::all_of(incoming.begin(), incoming.end(), [](float s) { return s == 0.0f; });
        const double dur = static_cast<double>(incoming.size()) / OUT_RATE;
        zeroRun = allZero ? zeroRun + dur : 0.0;
    }

    Take take() {
        drain();
        // Samples held at the segment's end have no next span to tell: kept, they run on.
        if (!held.empty() && timeline.keepHeld()) {
            Placement runOn;
            runOn.segmentStart = timeline.segmentStart().value_or(0.0);
            keep(runOn, held);
        }
        held.clear();
        Take out = spool.cut();
        // The cut ends the segment: its live samples go out with it.
        if (live) live->flush();
        timeline.cut(out.sampleCount());
        return out;
    }
};

StreamWriter::StreamWriter(std::string stream, const std::filesystem::path& dir,
                           TimerScheduler& timers)
    : StreamWriter(std::move(stream), Directory::open(dir), timers) {}

StreamWriter::StreamWriter(std::string stream, DirectoryRef dir, TimerScheduler& timers,
                           std::shared_ptr<BitBudgetGuard> guard, std::unique_ptr<LiveAudio> live,
                           const EncodeAhead& ahead, SpoolForm form, SerialQueue* home)
    : stream_(std::move(stream)),
      dir_(std::move(dir)),
      guard_(guard ? std::move(guard) : std::make_shared<BitBudgetGuard>()),
      ahead_(aheadFor(stream_, ahead, guard_)),
      encoder_(stream_, dir_, guard_, ahead_, ahead.aside),
      state_(std::make_shared<State>(stream_, dir_, std::move(live), ahead_, ahead.gainStage, form,
                                     ahead.encodedSpool ? guard_ : nullptr)),
      ownQueue_(home ? nullptr : std::make_unique<SerialQueue>("tern-recorder." + stream_)),
      queue_(home ? *home : *ownQueue_) {
    // The timer drains the ring on the queue's own cadence, so the capture thread never has to
    // ask for it. It runs on the timers' grid, with the other timers of a recording, and first
    // within a period, not at once. The raw pointer keeps the timer's task allocation-free; the
    // timer goes before the queue and the state do.
    flushTimer_ = std::make_unique<RepeatingTimer>(
        queue_, kFlushEveryMs, RepeatingTimer::OnGrid{1.0},
        [state = state_.get()] {
            state->drain();
            state->spool.flush();
        },
        timers);
}

StreamWriter::~StreamWriter() {
    flushTimer_->cancel();
    // What is still in memory goes to the spool, where a later recovery finds it; nothing more
    // is encoded ahead.
    onQueue([this] {
        state_->spool.stopAhead();
        state_->drain();
        state_->spool.flush();
    });
}

bool StreamWriter::prepare(const PcmFormat& format) {
    return resampler_.prepare(format);
}

void StreamWriter::append(const PcmBuffer& buffer, double firstFrameMs, double arrivalMs) {
    const PcmFormat& format = buffer.format();
    if (!(format.sampleRate > 0.0)) return;
    const BufferEnd end = bufferEnd(
        firstFrameMs, 1000.0 * static_cast<double>(buffer.frameLength()) / format.sampleRate,
        arrivalMs);
    appendStamped(buffer, end.atMs, end.clocked);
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
    if (s.gate.shutsOut(startMs, atMs)) {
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
        const std::span<const float> kept = s.gate.inGate(converted, pieceEndMs);
        if (kept.empty()) continue;
        s.ring.push(kept, pieceEndMs, clocked);
    }
}

void StreamWriter::appendSamples(std::vector<float> samples, double atMs) {
    if (samples.empty()) return;
    // Waits for the queue, so the samples land after everything appended before, ring included.
    onQueue([&] {
        state_->drain();
        const std::span<const float> kept = state_->gate.inGate(samples, atMs);
        if (!kept.empty()) state_->add(kept, atMs);
        if (state_->live) state_->live->flush(false);
    });
}

void StreamWriter::seal(double atMs) {
    state_->gate.seal(atMs);
}

void StreamWriter::pause(double atMs) {
    state_->gate.pause(atMs);
}

void StreamWriter::resume(double atMs) {
    onQueue([&] { state_->gate.reopen(atMs); });
}

double StreamWriter::zeroedFor() {
    double value = 0.0;
    onQueue([&] {
        state_->drain();
        value = state_->zeroRun;
    });
    return value;
}

std::optional<double> StreamWriter::sinceLastMs(double nowMs) {
    std::optional<double> value;
    onQueue([&] {
        state_->drain();
        if (const auto lastEnd = state_->timeline.lastEnd()) value = nowMs - *lastEnd;
    });
    return value;
}

void StreamWriter::markBlocked() {
    onQueue([&] {
        state_->drain();
        state_->spool.markBlocked();
    });
}

double StreamWriter::levelOnQueue() {
    state_->spool.flush();
    flushTimer_->restart();
    const double value = dbfs(rms(state_->levelWindow));
    // clear() keeps the capacity: the window refills at the same rate every meter period.
    state_->levelWindow.clear();
    return value;
}

double StreamWriter::takeLevel() {
    double value = -120.0;
    onQueue([&] {
        state_->drain();
        value = levelOnQueue();
    });
    return value;
}

void StreamWriter::onQueue(const Task& task) {
    if (queue_.isCurrent()) {
        task();
    } else {
        queue_.sync(task);
    }
}

std::vector<std::optional<StreamWriter::Reading>> StreamWriter::readAll(
    std::initializer_list<StreamWriter*> writers, bool takeLevels) {
    std::vector<std::optional<Reading>> readings(writers.size());
    struct Latch {
        Mutex mutex;
        std::condition_variable done;
        size_t left GUARDED_BY(mutex) = 0;
        std::exception_ptr error GUARDED_BY(mutex);
    } latch;
    auto read = [takeLevels](StreamWriter* w) {
        Reading r;
        w->state_->drain();
        if (takeLevels) r.level = w->levelOnQueue();
        r.zeroedFor = w->state_->zeroRun;
        r.lastEndMs = w->state_->timeline.lastEnd();
        return r;
    };
    size_t i = 0;
    for (StreamWriter* w : writers) {
        if (w != nullptr && w->queue_.isCurrent()) {
            // A failure waits with the others: the hops already queued use the latch.
            try {
                readings[i] = read(w);
            } catch (...) {
                MutexLock lock(latch.mutex);
                if (!latch.error) latch.error = std::current_exception();
            }
        } else if (w != nullptr) {
            {
                MutexLock lock(latch.mutex);
                ++latch.left;
            }
            w->queue_.async([w, &read, &latch, &reading = readings[i]] {
                std::exception_ptr error;
                try {
                    reading = read(w);
                } catch (...) {
                    error = std::current_exception();
                }
                MutexLock lock(latch.mutex);
                if (error && !latch.error) latch.error = error;
                // The caller wakes once, for the last of them.
                if (--latch.left == 0) latch.done.notify_one();
            });
        }
        ++i;
    }
    std::exception_ptr error;
    {
        MutexLock lock(latch.mutex);
        while (latch.left > 0)
            lock.wait(latch.done);
        error = latch.error;
    }
    if (error) std::rethrow_exception(error);
    return readings;
}

Take StreamWriter::take(bool shut) {
    Take out;
    onQueue([&] {
        out = state_->take();
        if (shut) state_->gate.shut();
    });
    return out;
}

void StreamWriter::forgetFailed() {
    if (const auto first = encoder_.forgetFailed()) {
        onQueue([&] { state_->spool.renumber(*first); });
    }
}

uint64_t StreamWriter::spoolPending() {
    return encoder_.spoolPending();
}

FinishResult StreamWriter::finish(Take take, bool applyGain) {
    return encoder_.finish(std::move(take), applyGain);
}

}  // namespace tern
