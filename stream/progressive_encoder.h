// The segment file of a spool that is still growing, encoded in steps on a background queue
// while the segment records, so that a cut has only the last seconds left to encode.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_file.h"
#include "platform/dispatch.h"
#include "platform/private_file.h"
#include "platform/thread_annotations.h"
#include "stream/segment_encoder.h"

namespace tern {

// The spool stays the segment's only complete copy throughout: the file is written under a
// temporary name (as every segment file is) and takes its own name only when the cut closes
// it. Whatever goes wrong on the way (an encoder or disk error, a take that is not the one the
// file was begun for) leaves nothing behind but that temporary file, which is dropped, and the
// cut encodes the whole spool as it would without this.
class ProgressiveEncoder : public std::enable_shared_from_this<ProgressiveEncoder> {
  public:
    // A step is handed to the queue once this many samples more are in the spool: 10 s.
    static constexpr uint64_t kStepSamples = 240000;

    // `queue` is the one that finishes the stream's segments, so that the steps and the cut's
    // encode never run at once. `guard` chooses the encoder of every file begun.
    ProgressiveEncoder(std::string stream, SerialQueue& queue,
                       std::shared_ptr<BitBudgetGuard> guard,
                       AudioFileOpener open = openAacFileForWriting);
    ~ProgressiveEncoder();
    ProgressiveEncoder(const ProgressiveEncoder&) = delete;
    ProgressiveEncoder& operator=(const ProgressiveEncoder&) = delete;

    // Writer's queue: whether `offer` would hand out a step for `count` samples of take
    // `period`.
    bool due(int64_t period, uint64_t count) const;
    // Writer's queue: the spool of the segment in progress (take `period`, segment `index`)
    // holds `count` samples, all final. Wakes the queue with a step only once kStepSamples more
    // are there than its last step was given.
    void offer(int64_t period, int64_t index, const FileAt& spool, uint64_t count);
    // Writer's queue: the segment in progress will not be used as its spool holds it (its gain
    // will change it); what was begun of it is dropped, and it is offered no more.
    void abandon(int64_t period);

    struct Begun {
        std::unique_ptr<AudioFileWriter> writer;  // open on the segment's file
        uint64_t written = 0;                     // the spool's first samples it holds
    };
    // The thread that finishes segments (not inside a step): the file begun for take `period`,
    // when it holds the first samples of `spool` (at most `spooled` of them) made by `encoder`.
    // A file of this or an earlier take that does not fit is dropped. Later steps of this take
    // are ignored.
    std::optional<Begun> claim(int64_t period, int64_t index, const FileAt& spool, uint64_t spooled,
                               AacEncoder encoder);

  private:
    void step(int64_t period, int64_t index, const FileAt& spool, uint64_t count);
    void drop(int64_t period);

    const std::string stream_;
    SerialQueue& queue_;
    const std::shared_ptr<BitBudgetGuard> guard_;
    const AudioFileOpener open_;

    // Writer's queue: the take whose steps are handed out, how far, and one given up.
    int64_t offeredPeriod_ = -1;
    uint64_t offeredCount_ = 0;
    int64_t abandonedPeriod_ = -1;

    // The file being made, shared by the steps on the queue and the claim.
    struct Current {
        int64_t period = 0;
        int64_t index = 0;
        FileAt spool;
        AacEncoder encoder = AacEncoder::NativeSteady;
        std::unique_ptr<AudioFileWriter> writer;
        uint64_t written = 0;
    };
    Mutex mutex_;
    std::optional<Current> current_ GUARDED_BY(mutex_);
    // Takes up to this one were claimed; a take whose file failed or was given up is not begun
    // again.
    int64_t claimedPeriod_ GUARDED_BY(mutex_) = -1;
    int64_t deadPeriod_ GUARDED_BY(mutex_) = -1;
};

}  // namespace tern
