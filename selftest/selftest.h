// The self-test mode: the processing chain on generated tones, reported as one event.
#pragma once

#include <filesystem>

namespace tern {

// Writes the segment files into `dir`, emits the "selftest" event and ends the process with
// status 0 whatever the results.
[[noreturn]] void selftest(const std::filesystem::path& dir);

}  // namespace tern
