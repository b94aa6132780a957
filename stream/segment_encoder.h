// Turns a finished segment's samples into an AAC .m4a file and returns the digest of its bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/audio_file.h"
#include "platform/private_file.h"

namespace tern {

// Largest number of frames handed to the file writer at a time.
inline constexpr size_t ENCODE_CHUNK_FRAMES = 8192;

// Fills the span with the next samples of a segment and returns how many; 0 at its end.
using SampleSource = std::function<size_t(std::span<float>)>;

using AudioFileOpener =
    std::function<std::unique_ptr<AudioFileWriter>(const FileAt&, const AacFileSettings&)>;

// Writes the samples (mono, 24 kHz, gain applied) to `file`, replacing a regular file of that
// name, and returns the SHA-256 of the bytes read back from disk in base64. Throws
// AudioFileError (AudioFileNameTaken when something else holds the name); a failed file never
// takes the name.
std::string encode(std::span<const float> samples, const std::filesystem::path& file);
// The same with another file writer (tests count the chunks with it).
std::string encode(std::span<const float> samples, const std::filesystem::path& file,
                   const AudioFileOpener& open);
// The same from a source read in chunks, so a segment never needs to be in memory whole. The
// file is flushed to the disk before the digest is returned.
std::string encode(const SampleSource& source, const FileAt& file,
                   const AudioFileOpener& open = openAacFileForWriting);

}  // namespace tern
