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
    FileAt target;
    try {
        target = fileAt(file);
    } catch (const std::exception& e) {
        throw AudioFileError(e.what());
    }
    size_t at = 0;
    return encode(
        [&](std::span<float> out) {
            const size_t n = std::min(out.size(), samples.size() - at);
            std::copy_n(samples.begin() + static_cast<ptrdiff_t>(at), n, out.begin());
            at += n;
            return n;
        },
        target, open);
}

std::string encode(const SampleSource& source, const FileAt& file, const AudioFileOpener& open) {
    AacFileSettings settings;
    settings.sampleRate = OUT_RATE;
    settings.channels = 1;
    settings.bitRate = OUT_BITRATE;
    std::unique_ptr<AudioFileWriter> writer = open(file, settings);
    std::vector<float> chunk(ENCODE_CHUNK_FRAMES);
    for (;;) {
        // Whole chunks from the source, so the writer sees the same chunking however the
        // source is split.
        size_t n = 0;
        while (n < chunk.size()) {
            const size_t got = source(std::span<float>(chunk).subspan(n));
            if (got == 0) break;
            n += got;
        }
        if (n == 0) break;
        // On failure the writer is dropped, which discards its unfinished file.
        writer->write(std::span<const float>(chunk.data(), n));
        if (n < chunk.size()) break;
    }
    writer->close();
    return fileSha256Base64(file, true);
}

}  // namespace tern
