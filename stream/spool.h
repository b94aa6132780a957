// The spool of a segment in progress: its samples on disk behind a small header, so that a
// killed process, a failed encode or a lost machine leaves them recoverable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/constants.h"
#include "platform/audio_file.h"
#include "platform/private_file.h"

namespace tern {

// How a spool holds its samples: the layout's version in its header.
enum class SpoolForm : char {
    // 32-bit floats, bit for bit: the samples a file is encoded from as they are.
    Float32 = '1',
    // 16-bit small floats (stream/spool_sample.h): half the bytes, for samples whose error
    // no gain can lift into hearing.
    Half16 = '2',
    // Not samples: the AAC frames of a segment encoded as it records, then the samples no
    // frame holds yet (stream/spool_journal.h).
    Encoded = '3',
};

// Bytes a sample of `form` takes.
constexpr size_t spoolSampleBytes(SpoolForm form) {
    return form == SpoolForm::Half16 ? 2 : 4;
}

inline constexpr size_t SPOOL_HEADER_BYTES = 64;

// What a spool says about its segment besides the samples. The header is rewritten in place
// as the figures change.
struct SpoolHeader {
    std::string stream;  // "call" or "mic"; empty in spools of recorders that did not write it
    int64_t index = 0;   // the segment it becomes
    int64_t period = 0;  // the cut it belongs to; pairs the streams of one cut
    double startMs = 0.0;
    double gapMs = 0.0;
    bool blocked = false;
    // The samples are the microphone's with the call's echo taken out already.
    bool echoCancelled = false;
    // The gain the segment takes, fixed when its samples were made: the figures an echo-free
    // microphone's gain follows (the microphone as heard) are gone with the heard samples.
    std::optional<float> gain;
    SpoolForm form = SpoolForm::Float32;
    // An encoded spool's encoder.
    AacEncoder encoder = AacEncoder::NativeSteady;
};

// The header's bytes, and the header read back from them, checked against the spool's file
// name (magic and version, stream, index, cut number, a finite start time); none with the
// reason in `problem`.
void encodeSpoolHeader(const SpoolHeader& header, unsigned char (&out)[SPOOL_HEADER_BYTES]);
std::optional<SpoolHeader> decodeSpoolHeader(const unsigned char (&bytes)[SPOOL_HEADER_BYTES],
                                             const std::string& fileName, std::string* problem);

// Writes the header's bytes at the start of `fd`; false when the disk refuses them.
bool writeSpoolHeader(int fd, const SpoolHeader& header);
// A new spool file holding `header`, private to the user, given its name only once the header
// is in (a kill never leaves a spool without one): its descriptor, or -1 when it cannot be made
// (an existing name, a symlink, a disk that refuses it).
int createSpoolFile(const FileAt& file, const SpoolHeader& header);

// The longest spool a recording makes: the longest segment, plus slack for the holes its
// clock fills. A longer file is not ours.
inline constexpr uint64_t SPOOL_MAX_SAMPLES = uint64_t{3660} * static_cast<uint64_t>(OUT_RATE);

// ".call-0003.spool": hidden, so that it never passes for a finished segment.
std::string spoolFileName(const std::string& stream, int64_t index);
// The stream and index of a spool file name; none for any other name.
std::optional<std::pair<std::string, int64_t>> parseSpoolFileName(const std::string& name);

// Appends to a new spool file. Every call reports failure by its result and never throws, so
// the writer can keep samples in memory while the disk refuses them.
class SpoolWriter {
  public:
    // Creates the file, refusing an existing name, a symlink or anything not a new regular
    // file, private to the user. Empty (check `ok`) when it cannot.
    SpoolWriter(FileAt file, const SpoolHeader& header);
    // Goes on with an existing spool that holds `count` samples, in the form its header names
    // (whatever `header` says): the header is rewritten and anything past those samples cut
    // off. Empty (check `ok`) when it cannot.
    SpoolWriter(FileAt file, const SpoolHeader& header, uint64_t count);
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    bool ok() const { return fd_ >= 0; }
    const FileAt& file() const { return file_; }
    // Samples appended so far.
    uint64_t count() const { return count_; }

    SpoolForm form() const { return form_; }

    // Writes every sample or, on failure, as many whole samples as went through (the rest
    // stays the caller's); returns how many were written. In the 16-bit form each is rounded
    // as it is written (see roundToSpoolHalf).
    size_t append(std::span<const float> samples);
    bool writeHeader(const SpoolHeader& header);
    bool sync();

  private:
    FileAt file_;
    int fd_ = -1;
    uint64_t count_ = 0;
    SpoolForm form_ = SpoolForm::Float32;
    std::vector<uint16_t> codes_;  // the 16-bit form's samples on their way out
};

// A complete spool written under a fresh temporary name and renamed over `path` once durable,
// so that a crash leaves the spool that was there or the new one whole, never a mix.
class SpoolReplacement {
  public:
    // 32-bit floats whatever `header` says. Throws std::exception when the temporary file
    // cannot be made.
    SpoolReplacement(const FileAt& file, const SpoolHeader& header);
    ~SpoolReplacement();
    SpoolReplacement(const SpoolReplacement&) = delete;
    SpoolReplacement& operator=(const SpoolReplacement&) = delete;

    // Throws std::exception when the disk refuses them.
    void append(std::span<const float> samples);
    // Rewrites the header (as 32-bit floats whatever it says), for figures known only once
    // every sample is in. Throws std::exception when the disk refuses it.
    void writeHeader(const SpoolHeader& header);
    // Makes the file durable and puts it in place. Throws std::exception; the temporary file
    // is removed then and the old spool stays.
    void commit();
    uint64_t count() const { return count_; }

  private:
    struct File;
    std::unique_ptr<File> file_;
    uint64_t count_ = 0;
};

// A spool read back: its header and the number of whole samples it holds.
struct SpoolInfo {
    SpoolHeader header;
    uint64_t count = 0;
};

// Reads a spool's header and checks it field by field against its name and its size (the
// magic and version, stream, index, finite times, a gap within its length, whole samples, at
// most SPOOL_MAX_SAMPLES); none when the file is not a regular file with a valid header, with
// the reason in `problem`. An encoded spool's header alone is read and checked (its count is
// 0): its records are readSpoolJournal's.
std::optional<SpoolInfo> readSpoolInfo(const FileAt& file, std::string* problem = nullptr);

// Reads a spool's samples in order, a chunk at a time, in the form its header names.
class SpoolReader {
  public:
    // Reads samples `from` up to `count`. Throws std::runtime_error when the file cannot be
    // opened as a regular file or its header names no form of ours.
    SpoolReader(const FileAt& file, uint64_t count, uint64_t from = 0);
    ~SpoolReader();
    SpoolReader(const SpoolReader&) = delete;
    SpoolReader& operator=(const SpoolReader&) = delete;

    // Fills up to out.size() samples; returns how many (0 at the end). A sample that is not a
    // finite number becomes silence, as the encoder would make it. Throws std::runtime_error.
    size_t read(std::span<float> out);
    // Samples read so far that were not finite numbers.
    uint64_t replaced() const { return replaced_; }

  private:
    int fd_ = -1;
    uint64_t replaced_ = 0;
    uint64_t left_ = 0;
    uint64_t offset_ = SPOOL_HEADER_BYTES;
    SpoolForm form_ = SpoolForm::Float32;
    std::vector<uint16_t> codes_;
};

}  // namespace tern
