// Three ways to a segment file: finish the one begun ahead, encode in halves on two queues, or
// encode whole from the spool; each falls back to the next, so a take is never lost to the
// cheaper path failing.
#include "stream/take_encoder.h"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include "base/constants.h"
#include "base/events.h"
#include "platform/aac_halves.h"
#include "stream/levels.h"
#include "stream/spool.h"
#include "stream/spool_journal.h"

namespace tern {

namespace {

// The file begun ahead, finished with the rest of the spool; none when it cannot be used.
std::optional<EncodedFile> finishBegun(const Take& take, const FileAt& file, float gain,
                                       ProgressiveEncoder::Begun* begun) {
    if (!begun || !begun->writer || gain != 1.0f || !take.held.empty() || take.echoCancelled ||
        begun->written > take.spooled) {
        return std::nullopt;
    }
    try {
        SpoolReader rest(take.spool, take.spooled, begun->written);
        return finishFile([&](std::span<float> out) { return rest.read(out); }, file,
                          *begun->writer);
    } catch (const std::exception&) {
        // The whole take is encoded again, from its spool as ever.
        return std::nullopt;
    }
}

// A long take in two halves at once, each reading the spool with a reader of its own, gain
// applied chunk by chunk; none when the take does not qualify or the halves fail.
std::optional<EncodedFile> encodeInHalves(const Take& take, const FileAt& file, float gain,
                                          AacEncoder encoder, SerialQueue* aside) {
    if (!aside || !take.held.empty() || take.spooled < HALVES_MIN_SAMPLES ||
        encoder == AacEncoder::VisualOn) {
        return std::nullopt;
    }
    auto cursor = [&take, gain](uint64_t from) -> SampleCursor {
        auto reader = std::make_shared<SpoolReader>(take.spool, take.spooled, from);
        return [reader, gain](std::span<float> out) {
            const size_t n = reader->read(out);
            if (gain > 1.0f) tern::applyGain(out.first(n), gain);
            return n;
        };
    };
    try {
        const uint64_t payload =
            writeAacFileInHalves(file, segmentFileSettings(encoder), take.spooled, cursor, *aside);
        return EncodedFile{fileSha256Base64(file, false), payload};
    } catch (const std::exception&) {
        // Encoded in one piece, as ever.
        return std::nullopt;
    }
}

// A take of an encoded spool: the file written from its frames when they are the whole segment
// as it is to be (no gain), else its samples, decoded from the frames and then the tail a kill
// left, encoded afresh.
EncodedFile encodeFromFrames(const Take& take, const FileAt& file, float gain, AacEncoder encoder,
                             const AudioFileOpener& open) {
    const SpoolJournalInfo info = journalOf(take);
    if (take.encodedEnded && gain == 1.0f && !take.echoCancelled) {
        const uint64_t payload =
            writeAacFileFromPackets(file, segmentFileSettings(take.encodedWith), take.spooled,
                                    spoolJournalFrames(take.spool, info, take.heldFrames));
        return EncodedFile{fileSha256Base64(file, false), payload};
    }
    const SampleSource samples = spoolJournalSamples(take.spool, info, take.heldFrames);
    auto source = [&](std::span<float> out) {
        const size_t n = samples(out);
        if (gain > 1.0f) tern::applyGain(out.first(n), gain);
        return n;
    };
    return encodeFile(source, file, encoder, open);
}

// The whole take in one piece: the spool, then what the disk refused.
EncodedFile encodeWhole(const Take& take, const FileAt& file, float gain, AacEncoder encoder,
                        const AudioFileOpener& open) {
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
    return encodeFile(source, file, encoder, open);
}

}  // namespace

FinishedSegment encodeTake(const std::string& stream, const DirectoryRef& dir, const Take& take,
                           bool applyGain, AacEncoder encoder, const AudioFileOpener& open,
                           ProgressiveEncoder::Begun* begun, SerialQueue* aside) {
    const float gain = !applyGain           ? 1.0f
                       : take.speakerLevels ? cancelledGain(*take.speakerLevels)
                                            : micGain(take.levels);
    const FileAt file{dir, segmentFileName(stream, take.index)};
    std::optional<EncodedFile> encoded;
    if (take.encoded) encoded = encodeFromFrames(take, file, gain, encoder, open);
    if (!encoded) encoded = finishBegun(take, file, gain, begun);
    // A file begun ahead and not finished goes here, with its temporary name.
    if (begun) begun->writer.reset();
    if (!encoded) encoded = encodeInHalves(take, file, gain, encoder, aside);
    if (!encoded) encoded = encodeWhole(take, file, gain, encoder, open);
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

void removeSpool(const FinishedSegment& segment) {
    if (segment.spool.empty()) return;
    removeAt(*segment.spool.dir, segment.spool.name);
}

TakeEncoder::TakeEncoder(std::string stream, DirectoryRef dir,
                         std::shared_ptr<BitBudgetGuard> guard,
                         std::shared_ptr<ProgressiveEncoder> ahead, SerialQueue* aside,
                         AudioFileOpener open)
    : stream_(std::move(stream)),
      dir_(std::move(dir)),
      guard_(guard ? std::move(guard) : std::make_shared<BitBudgetGuard>()),
      ahead_(std::move(ahead)),
      aside_(aside),
      open_(std::move(open)) {}

FinishResult TakeEncoder::finish(Take take, bool applyGain) {
    FinishResult result;
    result.blocked = take.blocked;
    if (take.start && take.sampleCount() > 0) pending_.push_back(std::move(take));
    std::vector<Take> failed;
    for (Take& t : pending_) {
        try {
            const AacEncoder encoder = guard_->encoder();
            std::optional<ProgressiveEncoder::Begun> begun;
            if (ahead_) begun = ahead_->claim(t.period, t.index, t.spool, t.spooled, encoder);
            result.segments.push_back(encodeTake(stream_, dir_, t, applyGain, encoder, open_,
                                                 begun ? &*begun : nullptr, aside_));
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

uint64_t TakeEncoder::spoolPending() {
    uint64_t left = 0;
    for (Take& t : pending_) {
        if (t.encoded) {
            // Frames the disk refused, and the end that says the frames are the whole segment.
            if (endSpoolJournal(t.spool, t.heldFrames, t.spooled, t.levels)) t.heldFrames.clear();
            left += t.heldFrames.size() * 1024;
            continue;
        }
        if (!t.held.empty()) spoolHeld(t);
        left += t.held.size();
    }
    return left;
}

// The samples of `t` that only memory holds, appended to its spool (made when it has none).
void TakeEncoder::spoolHeld(Take& t) const {
    const bool fresh = t.spool.empty();
    const FileAt file = fresh ? FileAt{dir_, spoolFileName(stream_, t.index)} : t.spool;
    const SpoolHeader header = spoolHeaderOf(stream_, t);
    SpoolWriter spool = fresh ? SpoolWriter(file, header) : SpoolWriter(file, header, t.spooled);
    if (!spool.ok()) return;
    t.spool = file;
    // Counted only once durable; a later try rewrites anything past them.
    const size_t n = spool.append(t.held);
    if (n > 0 && spool.sync()) {
        t.spooled += n;
        t.held.erase(t.held.begin(), t.held.begin() + static_cast<ptrdiff_t>(n));
    }
}

std::vector<std::string> TakeEncoder::pendingSpools() const {
    std::vector<std::string> names;
    for (const Take& t : pending_) {
        if (!t.spool.empty()) names.push_back(t.spool.name);
    }
    return names;
}

std::optional<int64_t> TakeEncoder::forgetFailed() {
    if (pending_.empty()) return std::nullopt;
    const int64_t first = pending_.front().index;
    pending_.clear();
    return first;
}

}  // namespace tern
