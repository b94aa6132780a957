// What the process's own limits leave it: a start that cannot fit is refused before it begins,
// instead of failing halfway inside the audio server's library.
#pragma once

#include <cstdint>
#include <optional>

namespace tern {

// Bytes of address space left under RLIMIT_AS; none when the space is not limited or the
// process's size cannot be read.
std::optional<uint64_t> addressSpaceLeft();

// What a recording needs beyond an idle process: buffers of both streams, the encoders and the
// threads of a cut.
inline constexpr uint64_t RECORDING_ADDRESS_SPACE_BYTES = uint64_t{48} << 20;

}  // namespace tern
