// Steps read the spool from where the last one stopped, on the queue that finishes the stream's
// segments: the writer's queue only counts samples and never waits for an encode.
#include "stream/progressive_encoder.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "stream/finished_segment.h"
#include "stream/spool.h"

namespace tern {

namespace {

bool sameFile(const FileAt& a, const FileAt& b) {
    return a.dir == b.dir && a.name == b.name;
}

}  // namespace

ProgressiveEncoder::ProgressiveEncoder(std::string stream, SerialQueue& queue,
                                       std::shared_ptr<BitBudgetGuard> guard, AudioFileOpener open)
    : stream_(std::move(stream)),
      queue_(queue),
      guard_(guard ? std::move(guard) : std::make_shared<BitBudgetGuard>()),
      open_(std::move(open)) {}

// An unclaimed file goes with its writer, which removes its temporary name.
ProgressiveEncoder::~ProgressiveEncoder() = default;

bool ProgressiveEncoder::due(int64_t period, uint64_t count) const {
    if (period == abandonedPeriod_) return false;
    return count >= (period == offeredPeriod_ ? offeredCount_ : 0) + kStepSamples;
}

void ProgressiveEncoder::offer(int64_t period, int64_t index, const FileAt& spool, uint64_t count) {
    if (!due(period, count)) return;
    offeredPeriod_ = period;
    offeredCount_ = count;
    std::weak_ptr<ProgressiveEncoder> weak = weak_from_this();
    queue_.async([weak, period, index, spool, count] {
        if (auto self = weak.lock()) self->step(period, index, spool, count);
    });
}

void ProgressiveEncoder::abandon(int64_t period) {
    if (period == abandonedPeriod_) return;
    abandonedPeriod_ = period;
    std::weak_ptr<ProgressiveEncoder> weak = weak_from_this();
    queue_.async([weak, period] {
        if (auto self = weak.lock()) self->drop(period);
    });
}

void ProgressiveEncoder::drop(int64_t period) {
    MutexLock lock(mutex_);
    deadPeriod_ = std::max(deadPeriod_, period);
    if (current_ && current_->period <= period) current_.reset();
}

void ProgressiveEncoder::step(int64_t period, int64_t index, const FileAt& spool, uint64_t count) {
    MutexLock lock(mutex_);
    if (period <= claimedPeriod_ || period <= deadPeriod_) return;
    if (current_ && (current_->period != period || !sameFile(current_->spool, spool))) {
        // A take that was never claimed (its cut went elsewhere): its file is no use.
        current_.reset();
    }
    try {
        if (!current_) {
            Current begun;
            begun.period = period;
            begun.index = index;
            begun.spool = spool;
            begun.encoder = guard_->encoder();
            begun.writer = open_(FileAt{spool.dir, segmentFileName(stream_, index)},
                                 segmentFileSettings(begun.encoder));
            current_ = std::move(begun);
        }
        if (count <= current_->written) return;
        SpoolReader reader(spool, count, current_->written);
        std::vector<float> chunk(ENCODE_CHUNK_FRAMES);
        while (const size_t n = reader.read(chunk)) {
            current_->writer->write(std::span<const float>(chunk.data(), n));
            current_->written += n;
        }
    } catch (const std::exception&) {
        // The cut encodes this take from its spool as a whole; nothing is said, nothing lost.
        current_.reset();
        deadPeriod_ = period;
    }
}

std::optional<ProgressiveEncoder::Begun> ProgressiveEncoder::claim(int64_t period, int64_t index,
                                                                   const FileAt& spool,
                                                                   uint64_t spooled,
                                                                   AacEncoder encoder) {
    MutexLock lock(mutex_);
    claimedPeriod_ = std::max(claimedPeriod_, period);
    if (!current_ || current_->period > period) return std::nullopt;
    std::optional<Current> taken = std::exchange(current_, std::nullopt);
    if (taken->period != period || taken->index != index || !sameFile(taken->spool, spool) ||
        taken->written > spooled || taken->encoder != encoder) {
        return std::nullopt;
    }
    return Begun{std::move(taken->writer), taken->written};
}

}  // namespace tern
