// Standard base64 with padding, from the codec library's utilities.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tern {

std::string base64Text(std::span<const uint8_t> bytes);

}  // namespace tern
