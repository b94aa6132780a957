// The reader takes one byte at a time so that it never consumes input beyond the line it returns.
#include "app/line_reader.h"

#include <unistd.h>

#include <cerrno>

#include <utf8proc.h>

namespace tern {

std::optional<std::string> LineReader::next() {
    std::string line;
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = ::read(fd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!any) return std::nullopt;
            return line;
        }
        any = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line.push_back(c);
    }
}

bool isBlankLine(const std::string& line) {
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
    utf8proc_ssize_t pos = 0;
    auto size = static_cast<utf8proc_ssize_t>(line.size());
    while (pos < size) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
        if (n <= 0) return false;  // not UTF-8: there is something to answer
        if (cp != '\t' && utf8proc_category(cp) != UTF8PROC_CATEGORY_ZS) return false;
        pos += n;
    }
    return true;
}

}  // namespace tern
