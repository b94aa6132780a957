// The supervision's rules, kept apart from the timers and the platform so a table reaches them.
#include "recording/call_supervisor.h"

#include "base/constants.h"

namespace tern {

namespace {
// After a re-tap for silence, the zeros must go on this long before the call counts as blocked.
constexpr double kSilenceAfterRetapS = 5.0;
constexpr double kMicNoAudioMs = 3000.0;
}  // namespace

std::optional<std::string> retapReason(const CallFacts& f) {
    if (f.serverRestarted) return "server_restarted";
    if (!f.haveTap) {
        if (f.matchingHolder) return "holder_appeared";
        return std::nullopt;
    }
    // A tapped process has gone or another process of the call has come.
    if (!f.wantedPids.empty() && f.wantedPids != f.tappedPids) return "holders_changed";
    // Without a holder now (an application restarting has not opened its microphone yet) a new
    // tap would be none: the running one follows the application's new processes meanwhile.
    if (!f.clockNow.empty() && f.clockNow != f.clockTapped && !f.wantedPids.empty()) {
        return "output_moved";
    }
    // While paused nothing is taken in, so nothing tells a stall or a silence apart.
    if (!f.playing || f.paused) return std::nullopt;
    const double since = f.sinceLastMs.value_or(f.sinceSegmentStartMs);
    if (since >= CALL_STALL_MS) return "stalled";
    // Exact zeros from a process that plays: the links may feed nothing, so the tap is made
    // again once per run. A refusal or a muted stream is not mended by that.
    if (f.zeroedForS >= BLOCKED_AFTER_SECONDS && !f.zeroRunAtRetapS && f.permission != "denied" &&
        !f.muted) {
        return "silent";
    }
    return std::nullopt;
}

std::optional<std::string> blockedReason(const CallFacts& f) {
    if (!f.haveTap || !f.playing || f.zeroedForS < BLOCKED_AFTER_SECONDS) return std::nullopt;
    if (f.permission == "denied") return "permission";
    if (f.muted) return "muted";
    if (f.zeroRunAtRetapS && f.zeroedForS - *f.zeroRunAtRetapS >= kSilenceAfterRetapS) {
        return "silent";
    }
    return std::nullopt;
}

MicAction micAction(const MicFacts& f) {
    if (f.paused) return MicAction::None;
    const bool silent = f.noAudioForMs >= kMicNoAudioMs || f.zeroedForS >= BLOCKED_AFTER_SECONDS;
    if (!silent) return MicAction::None;
    if (!f.restartedForRun) return MicAction::Restart;
    // The restart gets its own 3 s without audio (the caller counts from it), or 5 s more of
    // zeros, before the silence is reported.
    const bool stillSilent = f.noAudioForMs >= kMicNoAudioMs ||
                             f.zeroedForS >= BLOCKED_AFTER_SECONDS + kSilenceAfterRetapS;
    if (stillSilent && !f.reportedForRun) return MicAction::Report;
    return MicAction::None;
}

std::string micSilence(const MicFacts& f) {
    return f.noAudioForMs >= kMicNoAudioMs ? "no_audio" : "digital_silence";
}

bool micSounds(const MicFacts& f) {
    return f.deliveredSinceStart && f.noAudioForMs < kMicNoAudioMs && f.zeroedForS == 0.0;
}

}  // namespace tern
