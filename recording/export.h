// Export of a recording as one sound file: every segment checked against its digest, decoded,
// trimmed to its listed length and placed on the recording's time line, with silence wherever
// no segment lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/sound_file.h"

namespace tern {

enum class ExportStreams { Both, Call, Mic };

struct ExportOptions {
    std::filesystem::path dir;
    std::filesystem::path out;
    SoundFileFormat format = SoundFileFormat::Wav;
    ExportStreams streams = ExportStreams::Both;
    int rate = 24000;
};

// A segment's listed times.
struct SegmentSpan {
    double deviceStartMs = 0.0;
    int64_t durationMs = 0;
};

// Where a segment's samples go, at the export's rate, counted from the time line's zero:
// `length` samples from `start`, after the first `skip` of the segment's own.
struct SegmentPlace {
    int64_t start = 0;
    int64_t length = 0;
    int64_t skip = 0;
};

// The places of one stream's segments, given in order of their start, on a time line that
// begins at `zeroMs` (whole milliseconds, as the segments' times are, so every place is a whole
// sample at 16, 24 and 48 kHz). A segment that begins before the previous one ends (the
// rounding of both to whole milliseconds) gives up its first samples, so the two never mix.
std::vector<SegmentPlace> placeSegments(std::span<const SegmentSpan> segments, double zeroMs,
                                        int rate);

// Writes the recording in `options.dir` to `options.out` and prints one "exported" event.
// Returns the process exit status: 0 when the file is written, 1 when it is not (an "error"
// event says why: "digest_mismatch" names a segment whose bytes do not match the manifest,
// "export_failed" any other reason); no file then takes the name.
int exportRecording(const ExportOptions& options);

}  // namespace tern
