// The spool of a segment in progress: its samples on disk as 32-bit floats behind a small
// header, so that a killed process, a failed encode or a lost machine leaves them recoverable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tern {

// What a spool says about its segment besides the samples. The header is rewritten in place
// as the figures change.
struct SpoolHeader {
    int64_t index = 0;   // the segment it becomes
    int64_t period = 0;  // the cut it belongs to; pairs the streams of one cut
    double startMs = 0.0;
    double gapMs = 0.0;
    bool blocked = false;
    // The samples are the microphone's with the call's echo taken out already.
    bool echoCancelled = false;
};

inline constexpr size_t SPOOL_HEADER_BYTES = 64;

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
    SpoolWriter(const std::filesystem::path& path, const SpoolHeader& header);
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    // Samples appended so far.
    uint64_t count() const { return count_; }

    // Writes every sample or, on failure, as many whole samples as went through (the rest
    // stays the caller's); returns how many were written.
    size_t append(std::span<const float> samples);
    bool writeHeader(const SpoolHeader& header);
    bool sync();

  private:
    std::filesystem::path path_;
    int fd_ = -1;
    uint64_t count_ = 0;
};

// A complete spool written under a fresh temporary name and renamed over `path` once durable,
// so that a crash leaves the spool that was there or the new one whole, never a mix.
class SpoolReplacement {
  public:
    // Throws std::exception when the temporary file cannot be made.
    SpoolReplacement(const std::filesystem::path& path, const SpoolHeader& header);
    ~SpoolReplacement();
    SpoolReplacement(const SpoolReplacement&) = delete;
    SpoolReplacement& operator=(const SpoolReplacement&) = delete;

    // Throws std::exception when the disk refuses them.
    void append(std::span<const float> samples);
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

// Reads a spool's header; none when the file is not a regular file with a valid header.
std::optional<SpoolInfo> readSpoolInfo(const std::filesystem::path& path);

// Reads a spool's samples in order, a chunk at a time.
class SpoolReader {
  public:
    // Throws std::runtime_error when the file cannot be opened as a regular file.
    SpoolReader(const std::filesystem::path& path, uint64_t count);
    ~SpoolReader();
    SpoolReader(const SpoolReader&) = delete;
    SpoolReader& operator=(const SpoolReader&) = delete;

    // Fills up to out.size() samples; returns how many (0 at the end). Throws std::runtime_error.
    size_t read(std::span<float> out);

  private:
    int fd_ = -1;
    uint64_t left_ = 0;
    uint64_t offset_ = SPOOL_HEADER_BYTES;
};

}  // namespace tern
