// Segment file names: the index is padded to four digits and never truncated.
#include "stream/finished_segment.h"

#include <cinttypes>
#include <cstdio>

namespace tern {

// Builds segment file names from a stream and an index and takes them apart again; a "call" or
// "mic" name made here from an index of 0 or more, up to 18 digits, parses back to the same pair.
std::string segmentFileName(const std::string& stream, int64_t index) {
    char number[32];
    std::snprintf(number, sizeof number, "%04" PRId64, index);
    return stream + "-" + number + ".m4a";
}

std::optional<std::pair<std::string, int64_t>> parseSegmentFileName(const std::string& name) {
    for (const char* stream : {"call", "mic"}) {
        const std::string prefix = std::string(stream) + "-";
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            !name.ends_with(".m4a")) {
            continue;
        }
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // Eighteen digits stay below the int64_t limit of about 9.2e18, so std::stoll cannot throw
        // out of range.
        if (digits.size() < 4 || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        return std::pair<std::string, int64_t>{stream, std::stoll(digits)};
    }
    return std::nullopt;
}

}  // namespace tern
