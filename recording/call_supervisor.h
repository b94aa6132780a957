// The once-a-second decisions about the two captures, as pure functions over what the recorder
// knows at that moment: when to make the call tap again and why, when the call audio counts as
// blocked, and when the microphone is restarted or reported silent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tern {

// What the supervision sees of the call.
struct CallFacts {
    bool serverRestarted = false;  // the audio server's connection is new since the tap was made
    bool haveTap = false;
    std::vector<int32_t> wantedPids;  // ascending: what a tap made now would take
    std::vector<int32_t> tappedPids;  // ascending
    std::string clockNow;             // the output the tapped processes play to now
    std::string clockTapped;          // the one the tap was made for
    bool playing = false;             // a tapped process plays
    bool paused = false;
    std::optional<double> sinceLastMs;  // since the tap last delivered; none: not yet
    double sinceSegmentStartMs = 0.0;
    bool matchingHolder = false;  // without a tap: a microphone holder that "apps" admits
    double zeroedForS = 0.0;      // the tap has delivered exact zeros for this long
    // The zero run's length when the tap was last made again for it; none: not for this run.
    std::optional<double> zeroRunAtRetapS;
    std::string permission;  // the system-audio permission
    bool muted = false;      // every playing stream of the tapped processes is muted or at 0
};

// Why the tap is made again now, or none. Mode "none" never asks; mode "all" asks only after a
// server restart (the caller does not ask otherwise).
std::optional<std::string> retapReason(const CallFacts& facts);

// Why the call audio counts as blocked now ("permission", "muted" or "silent"), or none: exact
// zeros while the tapped processes play, once a re-tap did not bring sound back (or could not:
// the permission refuses it, the mixer mutes it).
std::optional<std::string> blockedReason(const CallFacts& facts);

// What the supervision sees of the microphone.
struct MicFacts {
    bool paused = false;
    double noAudioForMs = 0.0;         // since the capture last delivered (or since the start)
    double zeroedForS = 0.0;           // exact zeros delivered for this long
    bool deliveredSinceStart = false;  // audio arrived since the start, resume or restart
    bool restartedForRun = false;      // the capture was restarted once for this silence already
    bool reportedForRun = false;
};

enum class MicAction { None, Restart, Report };

// A microphone that delivers nothing for 3 s, or exact zeros for 10 s, is restarted once; if that
// does not bring sound back it is reported once. The caller forgets the run once sound flows.
MicAction micAction(const MicFacts& facts);

// Why a reported microphone is silent: "no_audio" or "digital_silence".
std::string micSilence(const MicFacts& facts);

// Whether sound flows again, so that a new silence is a new run.
bool micSounds(const MicFacts& facts);

}  // namespace tern
