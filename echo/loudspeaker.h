// Whether learning ahead also tries loudspeakers driven into their limit: the drive is chosen
// once, from how much less a filter of the shaped call leaves than one of the call as played,
// and only where those figures can tell a loudspeaker's curve from chance.
#pragma once

#include <cstddef>

#include "echo/echo_tuning.h"

namespace tern {

// What the choice turns on, as the linear copy came back from the samples ahead.
struct DriveTrial {
    bool chosen = false;        // the echo was learnt, with or without a drive, which stays
    size_t trials = 0;          // times the drives were tried
    bool linearEnough = false;  // the linear copy already removes linearEnoughDb
    bool floorKnown = false;    // the floor as heard was known as the copies set out
    size_t tones = 0;           // steady tones heard
    bool noiseMatters = false;  // the room's noise (tones apart) is a good share of what is heard
};

// Steady tones whose floor was not known as the copies set out leave what they removed unclear.
// Beside a room's noise that counts, what each copy leaves is mostly the noise's flutter: the
// best of four driven copies then leaves "clearly" less than the one linear copy by chance, and
// a loudspeaker that plays the call as it is gets a curve it does not have, which no filter of
// it can learn past.
inline bool triesDrives(const DriveTrial& d, const EchoTuning::Loudspeaker& t) {
    return !d.chosen && d.trials < t.driveTrials && !d.linearEnough &&
           (d.floorKnown || d.tones == 0) && !d.noiseMatters;
}

}  // namespace tern
