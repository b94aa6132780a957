// Every failure that matters reaches the caller as an error value; the library's own log lines
// would only be noise on the parent's standard error.
#include "platform/ffmpeg/ffmpeg_log.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace tern {

void silenceFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace tern
