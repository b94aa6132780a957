// Base64 through libavutil, which the recorder links for its files already.
#include "platform/base64.h"

extern "C" {
#include <libavutil/base64.h>
}

#include <climits>

namespace tern {

std::string base64Text(std::span<const uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX / 4 * 3 - 4)) return {};
    std::string text(AV_BASE64_SIZE(bytes.size()), '\0');
    av_base64_encode(text.data(), static_cast<int>(text.size()), bytes.data(),
                     static_cast<int>(bytes.size()));
    // The encoder ends the text with a NUL inside the buffer.
    text.resize(text.size() - 1);
    return text;
}

}  // namespace tern
