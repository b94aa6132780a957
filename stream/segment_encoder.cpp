// Chunked encoding bounds the writer's working memory whatever the segment's length.
#include "stream/segment_encoder.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/constants.h"

namespace tern {

std::string encode(std::span<const float> samples, const std::filesystem::path& file) {
    return encode(samples, file, openAacFileForWriting);
}

std::string encode(std::span<const float> samples, const std::filesystem::path& file,
                   const AudioFileOpener& open) {
    AacFileSettings settings;
    settings.sampleRate = OUT_RATE;
    settings.channels = 1;
    settings.bitRate = OUT_BITRATE;
    std::unique_ptr<AudioFileWriter> writer = open(file, settings);
    for (size_t at = 0; at < samples.size(); at += ENCODE_CHUNK_FRAMES) {
        const size_t n = std::min(ENCODE_CHUNK_FRAMES, samples.size() - at);
        // On failure the writer is dropped, which closes the file with the chunks so far.
        writer->write(samples.subspan(at, n));
    }
    writer->close();
    std::vector<uint8_t> bytes = readFileBytes(file);
    return sha256Base64(bytes);
}

}  // namespace tern
