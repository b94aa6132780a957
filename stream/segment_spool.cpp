// The spool is the durable copy of a segment until its file is listed: written out within a
// second of the samples arriving and synced every few seconds, off the capture threads.
#include "stream/segment_spool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "stream/spool_sample.h"

namespace tern {

SegmentSpool::SegmentSpool(std::string stream, DirectoryRef dir, std::function<double()> now,
                           std::shared_ptr<ProgressiveEncoder> ahead, bool gainStage,
                           SpoolForm form, std::shared_ptr<BitBudgetGuard> encodeAs)
    : stream_(std::move(stream)),
      dir_(std::move(dir)),
      now_(std::move(now)),
      ahead_(std::move(ahead)),
      gainStage_(gainStage),
      form_(form),
      encodeAs_(std::move(encodeAs)) {}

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
    if (encodeAs_) {
        flushEncoded();
        return;
    }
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
    syncOnCadence([this] { return spool_->sync(); });
    offerAhead();
}

void SegmentSpool::syncOnCadence(const std::function<bool()>& sync) {
    const double now = now_();
    if (unsynced_ && now - lastSyncMs_ >= kSyncEveryMs && sync()) {
        lastSyncMs_ = now;
        unsynced_ = false;
    }
}

// The samples go into the encoder as they are written out, and only its frames and the samples
// it has not given back yet reach the file. A file that cannot be made leaves the segment's
// samples in memory, where the cut takes them, as with a spool of samples.
void SegmentSpool::flushEncoded() {
    if (!journal_) {
        SpoolHeader h = header();
        h.encoder = encodeAs_->encoder();
        try {
            journal_ =
                std::make_unique<SpoolJournal>(FileAt{dir_, spoolFileName(stream_, nextIndex_)}, h);
        } catch (const std::exception&) {
            // No encoder to be had (no memory): the samples wait in memory for the next flush,
            // which tries again with all of them.
            return;
        }
        headerDirty_ = false;
    }
    if (!journal_->ok()) return;
    if (!unwritten_.empty()) {
        journal_->add(unwritten_);
        unwritten_.clear();
    }
    if (journal_->writeOut()) unsynced_ = true;
    if (headerDirty_ && journal_->writeHeader(header())) {
        headerDirty_ = false;
        unsynced_ = true;
    }
    syncOnCadence([this] { return journal_->sync(); });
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
    if (journal_ && journal_->ok() && journal_->samples() > 0) {
        // The last frames and the end go to the file now; what the disk refuses, the take holds.
        journal_->finish(out.levels);
        out.spool = journal_->file();
        out.spooled = journal_->samples();
        out.encoded = true;
        out.encodedEnded = true;
        out.encodedWith = journal_->encoder();
        out.heldFrames = journal_->takeUnwritten();
    } else if (journal_ && journal_->ok()) {
        removeAt(*dir_, journal_->file().name);
    } else if (spool_ && spool_->count() > 0) {
        // The cut reads the spool at once; the durable copy is the segment file.
        out.spool = spool_->file();
        out.spooled = spool_->count();
    } else if (spool_ && spool_->ok()) {
        // Nothing reached it: the samples are all held in memory.
        removeAt(*dir_, spool_->file().name);
    }
    out.held = std::move(unwritten_);
    spool_.reset();
    journal_.reset();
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
