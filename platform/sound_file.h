// Uncompressed and lossless sound files of 16-bit samples (WAV, FLAC) for the people and
// programs that read a recording outside the recorder, written through FFmpeg.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/audio_file.h"
#include "platform/private_file.h"

namespace tern {

enum class SoundFileFormat { Wav, Flac };

class SoundFileWriter {
  public:
    virtual ~SoundFileWriter() = default;
    // Interleaved frames of the file's channels. Throws AudioFileError.
    virtual void write(std::span<const int16_t> frames) = 0;
    // Finalises the file and puts it in place. Throws AudioFileError, and then no file takes
    // the name. Dropping an unclosed writer discards the file.
    virtual void close() = 0;
};

// Writes a new private file (mode 0600, created under a fresh temporary name, never through a
// link) that replaces a regular file of that name once closed. Throws AudioFileError
// (AudioFileNameTaken when the name is something other than a regular file).
std::unique_ptr<SoundFileWriter> openSoundFileForWriting(const FileAt& file, SoundFileFormat format,
                                                         int sampleRate, int channels);

}  // namespace tern
