// A take reads its spool in chunks; only the samples the disk refused are in memory.
#include "stream/take.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "stream/segment_encoder.h"

namespace tern {

std::vector<float> Take::readSamples() const {
    std::vector<float> out(sampleCount());
    if (spooled > 0) {
        SpoolReader reader(spool, spooled);
        size_t at = 0;
        while (size_t n = reader.read(std::span<float>(out).subspan(at)))
            at += n;
    }
    std::copy(held.begin(), held.end(), out.begin() + static_cast<ptrdiff_t>(spooled));
    return out;
}

std::optional<Take> takeFromSpool(const FileAt& spool, std::string* problem, uint64_t* replaced) {
    const auto info = readSpoolInfo(spool, problem);
    if (!info) return std::nullopt;
    Take take;
    take.index = info->header.index;
    take.period = info->header.period;
    take.spool = spool;
    take.spooled = info->count;
    take.blocked = info->header.blocked;
    take.echoCancelled = info->header.echoCancelled;
    take.form = info->header.form;
    take.gapMs = info->header.gapMs;
    if (info->count > 0) take.start = info->header.startMs;
    LevelAccumulator acc;
    SpoolReader reader(spool, info->count);
    std::vector<float> chunk(ENCODE_CHUNK_FRAMES);
    while (size_t n = reader.read(chunk))
        acc.add(std::span<const float>(chunk.data(), n));
    take.levels = acc.result();
    if (replaced) *replaced = reader.replaced();
    return take;
}

SpoolHeader spoolHeaderOf(const std::string& stream, const Take& take) {
    SpoolHeader h;
    h.stream = stream;
    h.index = take.index;
    h.period = take.period;
    h.startMs = take.start.value_or(0.0);
    h.gapMs = take.gapMs;
    h.blocked = take.blocked;
    h.echoCancelled = take.echoCancelled;
    h.form = take.form;
    return h;
}

}  // namespace tern
