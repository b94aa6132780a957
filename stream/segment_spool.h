// The segment in progress of one stream: its samples written out to a spool file, its header
// kept current, made durable on a cadence, and offered to the encoder that runs ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/private_file.h"
#include "stream/levels.h"
#include "stream/progressive_encoder.h"
#include "stream/segment_encoder.h"
#include "stream/spool.h"
#include "stream/spool_journal.h"
#include "stream/take.h"

namespace tern {

// One owner, the writer's queue; nothing here is shared.
class SegmentSpool {
  public:
    // The spool is written out when this much is in memory, and at every flush.
    static constexpr size_t kFlushSamples = 24000;
    // fdatasync cadence: a power cut loses at most this much, and an idle laptop disk may sleep.
    static constexpr double kSyncEveryMs = 5000.0;

    // `now` is the mono clock that paces the sync. With `ahead`, the spool is offered to it as
    // it grows; with `gainStage` only while the levels so far leave the samples as they are.
    // In the 16-bit form the samples are rounded as they come in, so that the levels, the
    // encode and a recovery all see what the spool holds.
    // With `encodeAs`, the spool is an encoded one (stream/spool_journal.h): the segment's
    // samples are encoded as they are written out, by the encoder `encodeAs` chooses as the
    // segment begins, and its take hands over the frames; none may change its samples then
    // (no gain, no echo removal).
    SegmentSpool(std::string stream, DirectoryRef dir, std::function<double()> now,
                 std::shared_ptr<ProgressiveEncoder> ahead = nullptr, bool gainStage = false,
                 SpoolForm form = SpoolForm::Float32,
                 std::shared_ptr<BitBudgetGuard> encodeAs = nullptr);

    // The segment in progress starts at `startMs`: from now on its samples reach the file.
    void begin(double startMs);
    void add(std::span<const float> samples);
    void addZeros(uint64_t count);
    // The figures the header carries; a change is written at the next flush.
    void setGapMs(double gapMs);
    void markBlocked();

    // Writes what is in memory to the file and makes it durable every kSyncEveryMs. What the
    // disk refuses stays in memory and is tried again at the next flush.
    void flush();
    // Nothing more is offered ahead (the writer is going).
    void stopAhead() { ahead_.reset(); }

    // Samples of the segment in progress, written out or not.
    uint64_t count() const { return count_; }
    Levels levels() const { return levels_.result(); }
    int64_t nextIndex() const { return nextIndex_; }

    // Ends the segment in progress: a take of what it holds (the file read at once by the cut;
    // the samples the disk refused, held), and a fresh segment numbered after it when it had a
    // start. A spool file that nothing reached is removed.
    Take cut();
    // The next segment takes this number (the takes before it were given up).
    void renumber(int64_t nextIndex) { nextIndex_ = nextIndex; }

  private:
    SpoolHeader header() const;
    void offerAhead();
    void flushEncoded();
    void syncOnCadence(const std::function<bool()>& sync);

    const std::string stream_;
    const DirectoryRef dir_;
    const std::function<double()> now_;
    std::shared_ptr<ProgressiveEncoder> ahead_;
    const bool gainStage_;
    const SpoolForm form_;
    const std::shared_ptr<BitBudgetGuard> encodeAs_;

    std::unique_ptr<SpoolWriter> spool_;     // from the first flush of a segment that began
    std::unique_ptr<SpoolJournal> journal_;  // the same, for an encoded spool
    // Samples not yet written out, which stay in memory for as long as the disk refuses them.
    std::vector<float> unwritten_;
    bool headerDirty_ = false;
    bool unsynced_ = false;
    double lastSyncMs_ = 0.0;
    int64_t nextIndex_ = 0;  // the segment the current samples become
    int64_t period_ = 0;     // takes so far
    bool begun_ = false;
    double startMs_ = 0.0;
    double gapMs_ = 0.0;
    bool blocked_ = false;
    uint64_t count_ = 0;
    LevelAccumulator levels_;
};

}  // namespace tern
