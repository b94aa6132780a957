// The record of one encoded segment file, and the rule that names segment files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/private_file.h"

namespace tern {

struct FinishedSegment {
    std::string stream;
    int64_t index = 0;
    std::string path;
    std::string sha256Base64;
    double deviceStartMs = 0.0;
    int64_t durationMs = 0;
    float level = 0.0f;
    float gain = 1.0f;
    int64_t gapMs = 0;
    int64_t period = 0;  // the cut it belongs to
    bool blocked = false;
    FileAt spool;  // the spool it was encoded from; empty when none
};

// "mic-0000.m4a", "call-0012.m4a", "mic-12345.m4a".
std::string segmentFileName(const std::string& stream, int64_t index);
// The stream and index of a segment file name of the "call" or "mic" stream; none otherwise.
std::optional<std::pair<std::string, int64_t>> parseSegmentFileName(const std::string& name);

}  // namespace tern
