// Reads standard input in blocks and hands it out one line at a time, with a cap on a line's
// length so that a hostile line is neither buffered whole nor holds up the lines behind it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/constants.h"

namespace tern {

struct InputLine {
    std::string text;      // without its LF or CRLF; empty when too long
    bool tooLong = false;  // longer than the cap: skipped up to its LF
};

class LineReader {
  public:
    explicit LineReader(int fd, size_t maxBytes = MAX_COMMAND_LINE_BYTES);
    // The next line; a last line without LF counts. None at end of input.
    std::optional<InputLine> next();

  private:
    bool fill();

    int fd_;
    size_t maxBytes_;
    std::vector<char> block_;
    size_t pos_ = 0;  // next unread byte of block_
    size_t end_ = 0;  // end of the bytes read into block_
};

// A line is blank when only Unicode space separators (Zs) and tabs remain after trimming.
bool isBlankLine(const std::string& line);

}  // namespace tern
