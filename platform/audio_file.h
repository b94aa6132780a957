// Audio files on disk: the AAC writer behind segment files, the decoder the self-test reads them
// back with, and the digest of a file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/private_file.h"

namespace tern {

// Every failure of this service; what() is the human-readable description.
class AudioFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file's name is taken by something that is not a regular file (a link, a FIFO): it is
// neither written through nor replaced, so this name cannot be used.
class AudioFileNameTaken : public AudioFileError {
  public:
    using AudioFileError::AudioFileError;
};

// The AAC-LC encoders that can write a track. Every one fills the same container with the same
// start and length handling; the recorder uses the default, the others stay selectable so that
// the fidelity benchmark measures them through this very writer.
enum class AacEncoder {
    // FFmpeg's native encoder, fast coder at a constant quantiser scale, held to the bit rate by
    // our own loop.
    NativeSteady,
    // FFmpeg's native encoder with its own rate control (which drifts above the target on
    // speech), fast or two-loop coder.
    NativeFast,
    NativeTwoLoop,
    // VisualOn's encoder: a constant bit rate, but many empty bands in the speech range.
    VisualOn,
};

struct AacFileSettings {
    double sampleRate = 24000.0;
    int channels = 1;
    int64_t bitRate = 48000;
    AacEncoder encoder = AacEncoder::NativeSteady;
    // Audio bandwidth of the native encoders in Hz, 0 for the encoder's own choice (half the
    // sample rate here). At 48 kbit/s mono the bits spent above 10 kHz come out of the speech band.
    int cutoffHz = 10000;
};

// An AAC track in an MPEG-4 file being written. Samples are mono 32-bit floats, full scale
// +-1.0; the file starts at the first sample written and lasts exactly as many samples.
class AudioFileWriter {
  public:
    virtual ~AudioFileWriter() = default;
    // Throws AudioFileError.
    virtual void write(std::span<const float> samples) = 0;
    // Finalises the container and puts the file in place. Throws AudioFileError, and then no
    // file takes the name. Dropping an unclosed writer discards the file.
    virtual void close() = 0;
    // Bytes of AAC frames written so far, the container's own excluded: after close, the
    // track's, which tells what the encoder spent against its budget.
    virtual uint64_t payloadBytes() const = 0;
};

// Writes a new private file (mode 0600) that replaces a regular file of that name once closed;
// nothing is opened through a link or onto a special file. Throws AudioFileError.
std::unique_ptr<AudioFileWriter> openAacFileForWriting(const FileAt& file,
                                                       const AacFileSettings& settings);

// One AAC frame as an encoder gave it: `pts` is its first sample's position, counted from the
// file's first real sample (negative while the encoder's look-ahead comes out).
struct AacPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0;
};
using AacPacketSink = std::function<void(std::span<const uint8_t> data, int64_t pts)>;

// The encoder of a segment file without its container: the very frames the file writer would
// put in the file, handed out as they come, so that they can be kept elsewhere until the file
// is written from them (writeAacFileFromPackets).
class AacPacketEncoder {
  public:
    virtual ~AacPacketEncoder() = default;
    // Throws AudioFileError.
    virtual void write(std::span<const float> samples, const AacPacketSink& out) = 0;
    // Pads the last frame and drains the encoder until every real sample is out; nothing may be
    // written after it. Throws AudioFileError.
    virtual void finish(const AacPacketSink& out) = 0;
    // Samples written so far.
    virtual uint64_t written() const = 0;
};

// Throws AudioFileError.
std::unique_ptr<AacPacketEncoder> openAacPacketEncoder(const AacFileSettings& settings);

// Fills `packet` with the next frame and returns true; false at the end. Throws AudioFileError.
using AacPacketCursor = std::function<bool(AacPacket& packet)>;

// Writes the file that openAacFileForWriting, write and close would have written from the
// `total` samples these frames were encoded from (with the same settings): the same bytes.
// Returns the bytes of AAC frames written. Throws AudioFileError (AudioFileNameTaken as the
// writer's close); no file takes the name then.
uint64_t writeAacFileFromPackets(const FileAt& file, const AacFileSettings& settings,
                                 uint64_t total, const AacPacketCursor& next);

// Decodes frames of an AacPacketEncoder with those settings back into samples, from the first
// real sample on (the look-ahead skipped). Throws AudioFileError.
class AacPacketDecoder {
  public:
    virtual ~AacPacketDecoder() = default;
    // Appends the samples that `packet` completes to `out`.
    virtual void decode(std::span<const uint8_t> packet, std::vector<float>& out) = 0;
};
std::unique_ptr<AacPacketDecoder> openAacPacketDecoder(const AacFileSettings& settings);

struct DecodedAudio {
    double sampleRate = 0.0;
    int channels = 0;
    std::vector<float> channel0;  // every decoded frame of the first channel
};

// Decodes the first audio track of a file. Throws AudioFileError.
DecodedAudio readAudioFile(const std::filesystem::path& file);

// Decodes the first audio track of a file held in memory, a block at a time: what is decoded
// is exactly the bytes the caller checked, and a long file is never in memory whole as samples.
class AudioFileReader {
  public:
    virtual ~AudioFileReader() = default;
    virtual double sampleRate() const = 0;
    // The next decoded samples of the first channel, at most out.size() of them; 0 at the end.
    // Throws AudioFileError.
    virtual size_t read(std::span<float> out) = 0;
};

// `name` is for messages only. Throws AudioFileError.
std::unique_ptr<AudioFileReader> openAudioBytes(std::vector<uint8_t> bytes,
                                                const std::string& name);

// The whole file's bytes. Throws AudioFileError.
std::vector<uint8_t> readFileBytes(const std::filesystem::path& file);

// SHA-256 of the bytes in standard base64 with padding: 44 characters.
std::string sha256Base64(std::span<const uint8_t> bytes);

// The same digest of a file's bytes, read a block at a time. With `sync` the file is also
// flushed to the disk, so that it may replace the only other copy of its audio. Throws
// AudioFileError.
std::string fileSha256Base64(const FileAt& file, bool sync);
std::string fileSha256Base64(const std::filesystem::path& file, bool sync);

}  // namespace tern
