// FFmpeg's libraries log to standard error by default; the recorder speaks only in events.
#pragma once

namespace tern {

// Idempotent and thread-safe; call before using any FFmpeg library.
void silenceFfmpegLog();

}  // namespace tern
