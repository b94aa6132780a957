// Reads standard input one line at a time, never past the end of the current line.
#pragma once

#include <optional>
#include <string>

namespace tern {

class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line without its LF or CRLF; a last line without LF counts. None at end of input.
    std::optional<std::string> next();

  private:
    int fd_;
};

// A line is blank when only Unicode space separators (Zs) and tabs remain after trimming.
bool isBlankLine(const std::string& line);

}  // namespace tern
