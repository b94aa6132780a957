// The call's spool while its segment records: the AAC frames of its file, encoded as the
// samples come, then the samples that no frame holds yet (the raw tail). It holds no second copy
// of the audio, and a kill or a power cut leaves a spool that `recover` completes.
//
// After the 64-byte spool header (form Encoded), records, each a 16-byte head (tag, payload
// size, a value), the payload and a CRC-32 of both:
//   frame  value: the frame's first sample (negative for the encoder's look-ahead), payload: the
//          AAC frame. Frames follow each other 1024 samples apart.
//   tail   value: its first sample, which is where the frames' samples end; payload: 32-bit
//          float samples. Rewritten in place, after the last frame, at every write-out.
//   end    value: the segment's samples; payload: its loud and quiet levels. Written after the
//          last frame once the segment is cut: the frames are then the whole segment.
// A reader takes the records up to the first that is not whole and sound (a kill in the middle
// of a write-out leaves one), so a spool can only end early, never be misread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/private_file.h"
#include "stream/levels.h"
#include "stream/segment_encoder.h"
#include "stream/spool.h"

namespace tern {

// Writes an encoded spool; one owner (the writer's queue). Every call reports a refusing disk
// by its result and keeps what it could not write in memory, to be written at the next call.
class SpoolJournal {
  public:
    // Creates the file as SpoolWriter does, with `header`'s encoder. Empty (check `ok`) when it
    // cannot. Throws AudioFileError when the encoder cannot be made.
    SpoolJournal(FileAt file, const SpoolHeader& header);
    ~SpoolJournal();
    SpoolJournal(const SpoolJournal&) = delete;
    SpoolJournal& operator=(const SpoolJournal&) = delete;

    bool ok() const { return fd_ >= 0; }
    const FileAt& file() const { return file_; }
    AacEncoder encoder() const { return encoder_; }
    // Samples taken in so far.
    uint64_t samples() const { return fed_; }

    // Encodes the samples; their frames and the tail go to the file at the next write-out.
    // Throws AudioFileError only when the encoder fails, which it does only without memory.
    void add(std::span<const float> samples);
    // Writes the frames not on disk yet, then the tail. False when the disk refused.
    bool writeOut();
    bool writeHeader(const SpoolHeader& header);
    bool sync();
    // Ends the segment: drains the encoder and writes the last frames and the end record. False
    // when the disk refused; the frames it did not take are `unwritten`.
    bool finish(const Levels& levels);
    std::vector<AacPacket> takeUnwritten() { return std::exchange(unwritten_, {}); }

  private:
    FileAt file_;
    int fd_ = -1;
    AacEncoder encoder_;
    std::unique_ptr<AacPacketEncoder> aac_;
    uint64_t fed_ = 0;
    // Where the next frame record goes: after the last one on disk.
    uint64_t framesEnd_ = SPOOL_HEADER_BYTES;
    std::vector<AacPacket> unwritten_;
    // The samples from `tailFrom_` on, which no frame holds yet.
    int64_t tailFrom_ = 0;
    std::vector<float> tail_;
    bool changed_ = false;            // samples came since the last write-out
    std::vector<unsigned char> out_;  // the bytes of a write-out
};

// What an encoded spool holds, read record by record.
struct SpoolJournalInfo {
    SpoolHeader header;
    uint64_t frames = 0;
    int64_t lastPts = 0;                      // of the last frame, when there are any
    uint64_t framesEnd = SPOOL_HEADER_BYTES;  // the offset after the last sound frame record
    // The segment's length and levels, when its end was written.
    std::optional<uint64_t> endSamples;
    Levels endLevels;
    // The samples after the frames', when no end was written and a sound tail follows.
    uint64_t tailOffset = 0;  // of its first sample
    uint64_t tailCount = 0;
    // The samples the spool gives back: the end's count, or the frames' and the tail's.
    uint64_t samples = 0;
};

// Reads an encoded spool's header and records; none when its header is not an encoded spool's
// (the reason in `problem`, as readSpoolInfo gives it). With `known`, the spool's own writer's
// header, only the records are read.
std::optional<SpoolJournalInfo> readSpoolJournal(const FileAt& file, std::string* problem = nullptr,
                                                 const SpoolHeader* known = nullptr);

// The frames of an encoded spool in order, then `more` (frames the disk refused, held; those
// that reached the file after all are not given twice).
AacPacketCursor spoolJournalFrames(const FileAt& file, const SpoolJournalInfo& info,
                                   std::vector<AacPacket> more = {});

// The samples an encoded spool gives back: its frames decoded, then its tail; `info.samples` of
// them in all. Throws std::exception.
SampleSource spoolJournalSamples(const FileAt& file, const SpoolJournalInfo& info,
                                 std::vector<AacPacket> more = {});

// Appends frames held in memory and the end record after the frames on disk, and makes the
// spool durable; false when the disk refused.
bool endSpoolJournal(const FileAt& file, std::span<const AacPacket> frames, uint64_t samples,
                     const Levels& levels);

}  // namespace tern
