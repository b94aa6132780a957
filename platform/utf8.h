// Text from outside (the audio server's names and properties) made safe to serialise.
#pragma once

#include <string>
#include <string_view>

namespace tern {

// `text` with every byte that does not belong to a valid UTF-8 sequence (a stray byte, a
// truncated or overlong sequence, a surrogate) replaced by U+FFFD; valid text is returned as is.
std::string validUtf8(std::string_view text);

// True when `text` is valid UTF-8 as JSON requires it.
bool isValidUtf8(std::string_view text);

}  // namespace tern
