// Input is read in blocks of 64 KiB; what follows a line stays for the next call.
#include "app/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <utf8proc.h>

namespace tern {

LineReader::LineReader(int fd, size_t maxBytes)
    : fd_(fd), maxBytes_(maxBytes), block_(size_t{1} << 16) {}

bool LineReader::fill() {
    for (;;) {
        ssize_t n = ::read(fd_, block_.data(), block_.size());
        if (n > 0) {
            pos_ = 0;
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking input has no data yet; that is not its end.
            pollfd ready{fd_, POLLIN, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        return false;
    }
}

std::optional<InputLine> LineReader::next() {
    InputLine line;
    bool any = false;
    // One byte beyond the cap leaves room for the CR of a CRLF.
    const size_t keep = maxBytes_ + 1;
    for (;;) {
        if (pos_ == end_ && !fill()) {
            if (!any) return std::nullopt;
            break;
        }
        any = true;
        const char* start = block_.data() + pos_;
        const size_t avail = end_ - pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', avail));
        const size_t take = lf ? static_cast<size_t>(lf - start) : avail;
        if (!line.tooLong) {
            if (line.text.size() + take > keep) {
                line.tooLong = true;
                line.text = std::string();
            } else {
                line.text.append(start, take);
            }
        }
        pos_ += take;
        if (lf) {
            ++pos_;
            break;
        }
    }
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    if (line.text.size() > maxBytes_) {
        line.tooLong = true;
        line.text = std::string();
    }
    return line;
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
