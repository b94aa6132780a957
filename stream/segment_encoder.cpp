// Chunked encoding bounds the writer's working memory whatever the segment's length.
#include "stream/segment_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/constants.h"
#include "base/events.h"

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

AacEncoder BitBudgetGuard::encoder() const {
    return fallback_.load(std::memory_order_acquire) ? AacEncoder::NativeFast
                                                     : AacEncoder::NativeSteady;
}

void BitBudgetGuard::judge(const FinishedSegment& segment) {
    if (segment.durationMs < kMinJudgedMs || segment.level < CALL_SPEECH_RMS) return;
    const double budget = static_cast<double>(OUT_BITRATE);
    if (segment.payloadBitRate <= budget * (1.0 + kTolerance)) return;
    if (fallback_.exchange(true, std::memory_order_acq_rel)) return;
    emit("encoder_fallback", Json{{"stream", segment.stream},
                                  {"index", segment.index},
                                  {"kbps", std::round(segment.payloadBitRate / 100.0) / 10.0}});
}

std::string encode(const SampleSource& source, const FileAt& file, const AudioFileOpener& open) {
    return encodeFile(source, file, AacEncoder::NativeSteady, open).sha256Base64;
}

AacFileSettings segmentFileSettings(AacEncoder encoder) {
    AacFileSettings settings;
    settings.sampleRate = OUT_RATE;
    settings.channels = 1;
    settings.bitRate = OUT_BITRATE;
    settings.encoder = encoder;
    return settings;
}

EncodedFile encodeFile(const SampleSource& source, const FileAt& file, AacEncoder encoder,
                       const AudioFileOpener& open) {
    std::unique_ptr<AudioFileWriter> writer = open(file, segmentFileSettings(encoder));
    return finishFile(source, file, *writer);
}

EncodedFile finishFile(const SampleSource& source, const FileAt& file, AudioFileWriter& writer) {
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
        writer.write(std::span<const float>(chunk.data(), n));
        if (n < chunk.size()) break;
    }
    writer.close();
    // The writer's close made the file and its name durable already (one sync of each); a sync
    // here again would only cost a cut its time.
    return EncodedFile{fileSha256Base64(file, false), writer.payloadBytes()};
}

}  // namespace tern
