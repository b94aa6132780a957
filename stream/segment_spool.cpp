// The spool is the durable copy of a segment until its file is listed: written out within a
// second of the samples arriving and synced every few seconds, off the capture threads.
#include "stream/segment_spool.h"

#include <algorithm>
#include <utility>

#include "stream/spool_sample.h"

namespace tern {

SegmentSpool::SegmentSpool(std::string stream, DirectoryRef dir, std::function<double()> now,
                           std::shared_ptr<ProgressiveEncoder> ahead, bool gainStage,
                           SpoolForm form)
    : stream_(std::move(stream)),
      dir_(std::move(dir)),
      now_(std::move(now)),
      ahead_(std::move(ahead)),
      gainStage_(gainStage),
      form_(form) {}

SpoolHeader SegmentSpool::header() const {
    SpoolHeader h;
    h.stream = stream_;
    h.index = nextIndex_;
    h.period = period_;
    h.startMs = begun_ ? startMs_ : 0.0;
    h.gapMs = gapMs_;
    h.blocked = blocked_;
    h.form = form_;
    return h;
}

void SegmentSpool::begin(double startMs) {
    begun_ = true;
    startMs_ = startMs;
}

void SegmentSpool::add(std::span<const float> samples) {
    const size_t at = unwritten_.size();
    unwritten_.insert(unwritten_.end(), samples.begin(), samples.end());
    const std::span<float> added = std::span<float>(unwritten_).subspan(at);
    if (form_ == SpoolForm::Half16) roundToSpoolHalf(added);
    count_ += samples.size();
    levels_.add(added);
    if (unwritten_.size() >= kFlushSamples) flush();
}

void SegmentSpool::addZeros(uint64_t count) {
    static const std::vector<float> zeros(kFlushSamples, 0.0f);
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
        add(std::span<const float>(zeros.data(), n));
        count -= n;
    }
}

void SegmentSpool::setGapMs(double gapMs) {
    gapMs_ = gapMs;
    headerDirty_ = true;
}

void SegmentSpool::markBlocked() {
    if (!blocked_) headerDirty_ = true;
    blocked_ = true;
}

void SegmentSpool::flush() {
    if (!begun_) return;
    if (!spool_) {
        spool_ = std::make_unique<SpoolWriter>(FileAt{dir_, spoolFileName(stream_, nextIndex_)},
                                               header());
        headerDirty_ = false;
    }
    if (!spool_->ok()) return;
    if (!unwritten_.empty()) {
        const size_t n = spool_->append(unwritten_);
        unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<ptrdiff_t>(n));
        if (n > 0) unsynced_ = true;
    }
    if (headerDirty_ && spool_->writeHeader(header())) {
        headerDirty_ = false;
        unsynced_ = true;
    }
    const double now = now_();
    if (unsynced_ && now - lastSyncMs_ >= kSyncEveryMs && spool_->sync()) {
        lastSyncMs_ = now;
        unsynced_ = false;
    }
    offerAhead();
}

// Hands what the spool holds to the encoder ahead, which wakes only every few seconds of audio.
// With a gain stage it gives up on the segment as soon as the levels so far would have the gain
// change the samples: the file would then only be thrown away at the cut.
void SegmentSpool::offerAhead() {
    if (!ahead_ || !spool_ || !spool_->ok() || !ahead_->due(period_, spool_->count())) return;
    if (gainStage_ && micGain(levels_.result()) != 1.0f) {
        ahead_->abandon(period_);
        return;
    }
    ahead_->offer(period_, nextIndex_, spool_->file(), spool_->count());
}

Take SegmentSpool::cut() {
    flush();
    Take out;
    out.index = nextIndex_;
    out.period = period_;
    if (begun_) out.start = startMs_;
    out.blocked = blocked_;
    out.gapMs = gapMs_;
    out.levels = levels_.result();
    out.form = form_;
    if (spool_ && spool_->count() > 0) {
        // The cut reads the spool at once; the durable copy is the segment file.
        out.spool = spool_->file();
        out.spooled = spool_->count();
    } else if (spool_ && spool_->ok()) {
        // Nothing reached it: the samples are all held in memory.
        removeAt(*dir_, spool_->file().name);
    }
    out.held = std::move(unwritten_);
    spool_.reset();
    unwritten_ = {};
    headerDirty_ = false;
    unsynced_ = false;
    levels_ = {};
    if (begun_) ++nextIndex_;
    ++period_;
    begun_ = false;
    gapMs_ = 0.0;
    blocked_ = false;
    count_ = 0;
    return out;
}

}  // namespace tern
