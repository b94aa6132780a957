// Turns a finished segment's samples into an AAC .m4a file and returns the digest of its bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/audio_file.h"
#include "platform/private_file.h"
#include "stream/finished_segment.h"

namespace tern {

// Largest number of frames handed to the file writer at a time.
inline constexpr size_t ENCODE_CHUNK_FRAMES = 8192;

// Fills the span with the next samples of a segment and returns how many; 0 at its end.
using SampleSource = std::function<size_t(std::span<float>)>;

using AudioFileOpener =
    std::function<std::unique_ptr<AudioFileWriter>(const FileAt&, const AacFileSettings&)>;

struct EncodedFile {
    std::string sha256Base64;   // of the bytes read back from disk
    uint64_t payloadBytes = 0;  // of the AAC frames
};

// Watches the bit budget over a recording's segments: the steady encoder holds 48 kbit/s only
// while FFmpeg's fast coder follows the per-frame rate we set, which FFmpeg does not promise.
// A segment of speech-level content that spends more than 10 % over the budget shows that it no
// longer does; from then on every segment of the recording uses FFmpeg's own rate control, and
// one "encoder_fallback" event says so. Spending less proves nothing: simple content (a tone)
// needs less than the budget by design. Both streams' encoders use one guard at once.
class BitBudgetGuard {
  public:
    // Segments shorter than this are not judged: the loop carries up to a second of bits.
    static constexpr double kMinJudgedMs = 10000.0;
    static constexpr double kTolerance = 0.10;

    // The encoder of the next segment.
    AacEncoder encoder() const;
    // Judges one encoded segment (made with `encoder()`); emits the event the first time it
    // falls back. Any thread.
    void judge(const FinishedSegment& segment);

  private:
    std::atomic<bool> fallback_{false};
};

// Writes the samples (mono, 24 kHz, gain applied) to `file`, replacing a regular file of that
// name, and returns the SHA-256 of the bytes read back from disk in base64. Throws
// AudioFileError (AudioFileNameTaken when something else holds the name); a failed file never
// takes the name.
std::string encode(std::span<const float> samples, const std::filesystem::path& file);
// The same with another file writer (tests count the chunks with it).
std::string encode(std::span<const float> samples, const std::filesystem::path& file,
                   const AudioFileOpener& open);
// The same from a source read in chunks, so a segment never needs to be in memory whole. The
// writer's close makes the file durable before the digest is read.
std::string encode(const SampleSource& source, const FileAt& file,
                   const AudioFileOpener& open = openAacFileForWriting);
// The same with the encoder chosen, and what its frames spent.
EncodedFile encodeFile(const SampleSource& source, const FileAt& file, AacEncoder encoder,
                       const AudioFileOpener& open = openAacFileForWriting);
// The settings of every segment file made with `encoder`.
AacFileSettings segmentFileSettings(AacEncoder encoder);
// Hands `writer`, opened on `file` with segmentFileSettings, the rest of its samples from the
// source, closes it and reads back the digest: the end of `encodeFile` for a file whose first
// samples were written earlier. Throws AudioFileError; the writer is then spent.
EncodedFile finishFile(const SampleSource& source, const FileAt& file, AudioFileWriter& writer);

}  // namespace tern
