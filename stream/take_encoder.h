// The turn of a take into an encoded, hashed, gain-adjusted segment file, and the takes whose
// encode failed, kept with their spools and tried again first at the next cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/private_file.h"
#include "stream/finished_segment.h"
#include "stream/progressive_encoder.h"
#include "stream/segment_encoder.h"
#include "stream/take.h"

namespace tern {

// Encodes a take's samples (gain applied when asked) into its segment file in `dir` and
// returns its record. With `begun`, the file begun ahead for this take (its first samples from
// the take's spool), only the rest is encoded into it when the take's samples are all in the
// spool and no gain changes them; otherwise, or when finishing it fails, the file is dropped and
// the whole take encoded afresh. Throws std::exception (AudioFileError, std::runtime_error).
FinishedSegment encodeTake(const std::string& stream, const DirectoryRef& dir, const Take& take,
                           bool applyGain, AacEncoder encoder = AacEncoder::NativeSteady,
                           const AudioFileOpener& open = openAacFileForWriting,
                           ProgressiveEncoder::Begun* begun = nullptr,
                           SerialQueue* aside = nullptr);
// A take encoded whole at its cut is encoded in halves (writeAacFileInHalves, the second half
// on `aside`) from this length on: about 0.3 s of a processor's time, whole.
inline constexpr uint64_t HALVES_MIN_SAMPLES = uint64_t{120} * 24000;

// Deletes a finished segment's spool, once the segment is listed.
void removeSpool(const FinishedSegment& segment);

struct FinishResult {
    // Segments encoded by this call in index order: the ones an earlier encode failed on,
    // then the new one.
    std::vector<FinishedSegment> segments;
    bool blocked = false;

    // The segment of the take just finished, when it was encoded: the last one.
    const FinishedSegment* newest() const { return segments.empty() ? nullptr : &segments.back(); }
};

// One stream's encodes, on the thread that finishes its takes; one caller at a time.
class TakeEncoder {
  public:
    // `ahead`, when a stream's segments are encoded while they record, hands over the files it
    // began; `aside` takes the second half of a long take encoded whole. Both outlive it.
    TakeEncoder(std::string stream, DirectoryRef dir, std::shared_ptr<BitBudgetGuard> guard,
                std::shared_ptr<ProgressiveEncoder> ahead = nullptr, SerialQueue* aside = nullptr,
                AudioFileOpener open = openAacFileForWriting);

    // Encodes the takes still pending, then `take`. A take whose encode fails is kept, with
    // its spool, and tried again first at the next call.
    FinishResult finish(Take take, bool applyGain);
    // Takes still waiting for a successful encode.
    size_t pendingCount() const { return pending_.size(); }
    // Writes the samples of those takes that the disk refused before to their spools, so that a
    // recovery finds them; returns how many are still only in memory.
    uint64_t spoolPending();
    // The spool files of those takes, for messages.
    std::vector<std::string> pendingSpools() const;
    // Gives up those takes (generated audio that can be made again); the index of the first of
    // them, which the next segment takes, when there were any.
    std::optional<int64_t> forgetFailed();

  private:
    void spoolHeld(Take& t) const;

    const std::string stream_;
    const DirectoryRef dir_;
    const std::shared_ptr<BitBudgetGuard> guard_;
    const std::shared_ptr<ProgressiveEncoder> ahead_;
    SerialQueue* const aside_;
    const AudioFileOpener open_;
    std::vector<Take> pending_;
};

}  // namespace tern
