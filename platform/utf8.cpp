// Decoding is utf8proc's, which refuses overlong forms, surrogates and code points past U+10FFFF
// exactly as the JSON writer does.
#include "platform/utf8.h"

#include <utf8proc.h>

namespace tern {

namespace {

// Length of the valid sequence at `pos`, or 0 when the byte there starts none.
size_t validAt(std::string_view text, size_t pos) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        // ASCII is by far the common case and needs no decoding.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        size_t n = validAt(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string validUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            out.push_back(text[pos++]);
            continue;
        }
        size_t n = validAt(text, pos);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++pos;
        } else {
            out.append(text, pos, n);
            pos += n;
        }
    }
    return out;
}

}  // namespace tern
