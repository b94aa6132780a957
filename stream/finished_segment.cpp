// Segment file names: the index is padded to four digits and never truncated.
#include "stream/finished_segment.h"

#include <cinttypes>
#include <cstdio>

namespace tern {

std::string segmentFileName(const std::string& stream, int64_t index) {
    char number[32];
    std::snprintf(number, sizeof number, "%04" PRId64, index);
    return stream + "-" + number + ".m4a";
}

}  // namespace tern
