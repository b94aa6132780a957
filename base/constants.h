// Tuning constants of the recorder; fixed at build time and never changed.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tern {

inline constexpr int64_t PROTOCOL_VERSION = 1;
inline constexpr double OUT_RATE = 24000.0;
inline constexpr int64_t OUT_BITRATE = 48000;
inline constexpr float TARGET_SPEECH_RMS = 0.06f;
inline constexpr float MAX_GAIN = 56.2f;
inline constexpr float NOISE_FLOOR_RMS = 0.0003f;
inline constexpr float SPEECH_DYNAMIC = 4.0f;
inline constexpr float QUIET_MIC_RMS = 0.00316f;
inline constexpr float CALL_SPEECH_RMS = 0.0056f;
inline constexpr double BLOCKED_AFTER_SECONDS = 10.0;
inline constexpr double CALL_STALL_MS = 3000.0;
// A stop whose final cut the disk refused tries again this long, this often, before it ends
// the recording incomplete and leaves it to `recover`.
inline constexpr double STOP_RETRY_MS = 5000.0;
inline constexpr int STOP_RETRY_EVERY_MS = 250;
inline constexpr double RETAP_EVERY_MS = 5000.0;
inline constexpr double LEVEL_EVERY_SECONDS = 0.25;
// Live audio: the longest event.
inline constexpr double LIVE_AUDIO_MAX_MS = 200.0;

// Event output while the parent does not read: "level" lines beyond this many waiting are
// dropped (two seconds of them), and the command reader pauses while more than this many
// bytes of events wait.
inline constexpr size_t EVENT_DROPPABLE_BACKLOG = 8;
// Live "audio" lines waiting beyond this many are dropped: about two seconds of both streams.
inline constexpr size_t EVENT_AUDIO_BACKLOG = 24;
inline constexpr size_t EVENT_BACKLOG_HOLD_BYTES = size_t{1} << 20;
// Longest command line read; a longer one is answered with one "error" and skipped.
inline constexpr size_t MAX_COMMAND_LINE_BYTES = size_t{1} << 20;

// Rounds to the nearest integer, halves away from zero.
inline double roundHalfAway(double x) {
    return std::round(x);
}

}  // namespace tern
