// Recovery of an interrupted recording: the spools it left become ordinary segments and the
// manifest is completed, as the stop would have done.
#pragma once

#include <filesystem>

namespace tern {

// Lists every spool in `dir` as the next segment of its stream (a spool whose segment is
// already listed is only deleted), completes the manifest with "recovered", and prints the
// "segment" events and one "recovered" event. Running it again changes nothing. Returns the
// process exit status: 0 when the directory is complete, 1 when it could not be completed
// (an "error" event says why).
int recoverRecording(const std::filesystem::path& dir);

}  // namespace tern
