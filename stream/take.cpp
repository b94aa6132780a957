// A take reads its spool in chunks; only the samples the disk refused are in memory.
#include "stream/take.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>

#include "stream/segment_encoder.h"

namespace tern {

std::vector<float> Take::readSamples() const {
    std::vector<float> out(sampleCount());
    if (encoded) {
        const SampleSource source = spoolJournalSamples(spool, journalOf(*this), heldFrames);
        size_t at = 0;
        while (size_t n = source(std::span<float>(out).subspan(at)))
            at += n;
        return out;
    }
    if (spooled > 0) {
        SpoolReader reader(spool, spooled);
        size_t at = 0;
        while (size_t n = reader.read(std::span<float>(out).subspan(at)))
            at += n;
    }
    std::copy(held.begin(), held.end(), out.begin() + static_cast<ptrdiff_t>(spooled));
    return out;
}

SpoolJournalInfo journalOf(const Take& take) {
    std::string problem;
    SpoolHeader known;
    known.form = SpoolForm::Encoded;
    known.encoder = take.encodedWith;
    std::optional<SpoolJournalInfo> info = readSpoolJournal(take.spool, &problem, &known);
    if (!info) throw std::runtime_error("cannot read " + take.spool.string() + ": " + problem);
    if (take.encodedEnded) {
        info->endSamples = take.spooled;
        info->endLevels = take.levels;
        info->samples = take.spooled;
        info->tailCount = 0;
    }
    return *info;
}

namespace {

// What a spool's header says of its take, in either form.
Take takeOfHeader(const FileAt& spool, const SpoolHeader& header, uint64_t samples) {
    Take take;
    take.index = header.index;
    take.period = header.period;
    take.spool = spool;
    take.spooled = samples;
    take.blocked = header.blocked;
    take.echoCancelled = header.echoCancelled;
    take.fixedGain = header.gain;
    // An echo-free microphone's spool from a recorder that did not keep its gain: its own
    // levels would lift the echo's residue with the speaker's pauses, so it is not lifted.
    if (take.echoCancelled && !take.fixedGain) take.fixedGain = 1.0f;
    take.gapMs = header.gapMs;
    if (samples > 0) take.start = header.startMs;
    return take;
}

// An encoded spool as a take: the levels its end carries, or, of one a kill left, those of the
// samples it gives back.
std::optional<Take> takeFromEncodedSpool(const FileAt& spool, std::string* problem) {
    const std::optional<SpoolJournalInfo> info = readSpoolJournal(spool, problem);
    if (!info) return std::nullopt;
    Take take = takeOfHeader(spool, info->header, info->samples);
    take.encoded = true;
    take.encodedEnded = info->endSamples.has_value();
    take.encodedWith = info->header.encoder;
    if (take.encodedEnded) {
        take.levels = info->endLevels;
        return take;
    }
    try {
        const SampleSource source = spoolJournalSamples(spool, *info);
        LevelAccumulator acc;
        std::vector<float> chunk(ENCODE_CHUNK_FRAMES);
        while (size_t n = source(chunk))
            acc.add(std::span<const float>(chunk.data(), n));
        take.levels = acc.result();
    } catch (const std::exception& e) {
        if (problem) *problem = e.what();
        return std::nullopt;
    }
    return take;
}

}  // namespace

std::optional<Take> takeFromSpool(const FileAt& spool, std::string* problem, uint64_t* replaced) {
    const auto info = readSpoolInfo(spool, problem);
    if (!info) return std::nullopt;
    if (info->header.form == SpoolForm::Encoded) {
        if (replaced) *replaced = 0;
        return takeFromEncodedSpool(spool, problem);
    }
    Take take = takeOfHeader(spool, info->header, info->count);
    take.form = info->header.form;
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
    h.gain = take.fixedGain;
    h.form = take.form;
    return h;
}

}  // namespace tern
