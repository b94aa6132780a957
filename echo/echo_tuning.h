// Every threshold of the echo canceller, by the block that uses it, each with its unit and the
// reason for its value. Energies are sums of squares over one block (512 samples at 24 kHz,
// about 21 ms); "per block" rates follow one block at a time; a share is a ratio of energies.
//
// Glossary: far end, the call as played (the reference); near end, the microphone; echo path,
// the room and the audio graph between them; ERLE, the echo's energy over what is left of it;
// foreground (kept) and background (adapting) filters; double talk, both ends talking;
// divergence, a filter that adds what the microphone did not hear; lock-up, a detector that
// takes every block for the local speaker so the filter never learns again; backtracking, a
// take-over undone.
#pragma once

#include <array>
#include <cstddef>

namespace tern {

struct EchoTuning {
    // The partitioned block frequency-domain filter.
    struct Filter {
        // Samples in a block and parts in the span at first: 12 x 512 samples, 256 ms.
        size_t blockSamples = 512;
        size_t partitions = 12;
        // The learning copy's step, as a share of the way to the best filter for one block.
        float step = 1.0f;
        // The share of the step that every part gets alike, as a multiple of the mean share;
        // the rest follows what each part holds.
        double evenShare = 2.0;
        // Each bin's step is normalised by the far end's power there plus weakBinFloor of the
        // power it has carried over the last seconds (longPowerRate per block, about four
        // seconds): where the call pauses, the bin still learns at most a few times slower
        // than at its usual level, and a local voice that slips past the detector cannot swing
        // it wide. Each bin by its own level, not the mean of all: speech carries 20 to 40 dB
        // less above 3 kHz than below, and a floor from the mean held the high bins to a
        // hundredth of the step. A bin where the call never carries anything still gets
        // emptyBinFloor of the mean (-25 dB): the constraint that keeps each part a block of
        // taps spreads what such a bin learns from next to nothing over all the others (a
        // call of a few tones learns a moved path slower without it).
        float weakBinFloor = 0.3f;
        float longPowerRate = 1.0f / 188.0f;
        float emptyBinFloor = 0.003f;
        // And by the far end's power at which the echo (at most the echo-return bound's share
        // of the call) would sink into the microphone's floor in that bin, times this: where
        // the echo cannot rise above the room's noise, each step would mostly follow the
        // noise (a bin's step falls with its echo-to-noise ratio, as the optimal step of a
        // filter whose path is as uncertain as the bound allows).
        float noiseFloorWeight = 4.0f;
        // A bin's error counts toward the step only up to this many times the call's power
        // there (no room gives back more than was played): beyond that it is the room's, not
        // the echo's. A local tone beside a call tone it does not hear sits in bins the call
        // reaches only by its window's leakage, 60 dB down; measured by that power, the filter
        // would fit the tone from the leakage within a second (15 dB of margin for a room's
        // peaks over its mean gain, and a few tones that the window smears into their neighbours).
        float echoErrorMargin = 30.0f;
        // Mean power per sample below which the far end counts as silent (-100 dBFS).
        double silentPower = 1e-10;
        // How fast the error's power per bin, which the noise-gated step weighs against the
        // microphone's floor, follows (per block: about five blocks of memory).
        float errorPowerRate = 0.2f;
        // Once the filter knows the echo, beside a noise floor that counts (the room's noise,
        // tones apart, more than NearEnd's floorMatters of what is heard), each bin's
        // noise-gated step is this share of itself. The error's share beyond the floor is
        // measured with the floor's flutter and the bias of its minimum, so it stays well above
        // nothing where the residue lies below the floor; a normalised step mu leaves about
        // mu / (2 - mu) of the floor in the filter: -7.5 dB of it at this share, all of it at a
        // full step. Before the echo is known, learning it fast counts more.
        float besideFloor = 0.3f;
    } filter;

    // Where the span sits: the echo's delay and the room's tail.
    struct Span {
        // Parts the span may be moved on by (the echo's delay, 981 ms) and grown by (a room's
        // tail, 171 ms) at most.
        size_t maxDelayBlocks = 46;
        size_t maxTailBlocks = 8;
        // About every second (blocks) a learnt filter's parts are weighed: leading parts that
        // hold less than alignEmpty of the fullest one's energy (-18 dB; what a filter learns
        // where no echo is sits 25 to 30 dB down) are the delay, and all but alignMargin of
        // them (parts, about 20 ms, for a path that comes a little earlier) move to the
        // span's end. When even the first part holds echo, the span moves back by alignMargin.
        size_t alignEvery = 47;
        double alignEmpty = 0.015;
        size_t alignMargin = 1;
        // A room's tail decays smoothly: fitted (in dB) over decayParts parts from the second
        // after the fullest, it holds at least tailStarts of the fullest (-20 dB; what a
        // filter learns where no echo is sits lower) and strays from the fit by tailFitDb at
        // most. One that would leave more than tailLeft of the filter's energy past the span
        // (-40 dB) gets tailStep more parts.
        size_t decayParts = 8;
        double tailStarts = 0.01;
        double tailFitDb = 1.25;
        double tailLeft = 1.0e-4;
        size_t tailStep = 2;
    } span;

    // Delay estimation: the onsets of the call's bands against the microphone's.
    struct Delay {
        // Lags looked at, in blocks (0 to 1000 ms).
        size_t maxLagBlocks = 47;
        // The bands' range, in Hz at 24 kHz: where speech and loudspeakers carry.
        double lowHz = 200.0;
        double highHz = 8000.0;
        // How fast each lag's agreement follows, per block (about five seconds of memory).
        double smoothing = 1.0 - 1.0 / 235.0;
        // The delay is known when the best lag agrees this many times more than the mean of
        // all lags, over at least `minWeight` of the call's onsets (in dB of rise
        // summed over bands and smoothed: a few seconds of speech).
        double clarity = 4.0;
        double likeness = 0.2;
        double minWeight = 600.0;
        // Blocks (about half a second) the best lag must hold, within a block, before it counts.
        size_t holdBlocks = 24;
        // Rises smaller than this (dB per block) are the level's own flutter, not onsets;
        // larger than the most, they count as the most.
        float minRiseDb = 3.0f;
        float maxRiseDb = 20.0f;
        // A span whose first parts should hold the echo's first sound, within these parts
        // of its start (the rest is for the room's tail).
        size_t earliestPart = 1;
        size_t latestPart = 6;
    } delay;

    // The foreground/background pair: take-over and backtracking.
    struct Pair {
        // How fast the error energies follow, per block: about ten blocks of memory.
        double errorSmoothing = 0.9;
        // The learning copy takes over when its error is this share of the kept one's or
        // less, and starts again from the kept one when its error is this many times larger.
        double takeOver = 0.7;
        double startAgain = 4.0;
        // For this many blocks of the echo alone after a take-over (about two seconds), the
        // filter it replaced comes back if the new one leaves this many times as much error
        // (6 dB).
        size_t undoBlocks = 94;
        double undoWorse = 4.0;
        // The kept filter knows the echo once it removes this much of it (dB) where the echo
        // is heard alone.
        double learntErleDb = 10.0;
        // The most of the microphone's error a steady tone may be taken to hold in that
        // judgement: what lies beyond it must be the echo, and enough of it to judge by.
        double toneShareCap = 0.8;
        // The learning copy also takes over when it leaves less than the kept one by this
        // many standard errors of that gain over the errors' memory.
        double surelyLess = 3.0;
    } pair;

    // Double-talk detection.
    struct DoubleTalk {
        // The local speaker talks when the microphone is this many times louder than the echo
        // expected; until the filter has learnt the echo's level, that is the call's own (no
        // room makes the echo louder than what played). After that it is the kept filter's
        // estimate plus what that filter has been missing of the echo alone: a filter that
        // knows the steady echo but not yet its onsets would otherwise take every onset for
        // the local speaker and never learn it.
        double localOverEcho = 2.0;
        // A microphone whose block follows the kept filter's echo this closely (the squared
        // correlation of the two) is the echo, whatever its level: a filter that has learnt
        // the path's shape but not yet its gain would otherwise take all the echo for the
        // local speaker.
        double echoLikeness = 0.81;
        // Blocks (about 100 ms) that learning waits after the local speaker, whose words
        // trail off below the detector before they end.
        size_t holdBlocks = 5;
    } doubleTalk;

    // Divergence and lock-up.
    struct Divergence {
        // The kept filter is harmful when its result is louder (1 dB) than the microphone in
        // more than `harmful` of the blocks, counted over about a second (harmSmoothing per
        // block).
        double harmSmoothing = 0.98;
        double louder = 1.26;
        double harmful = 0.75;
        // While the local speaker talks, their voice and the echo can partly cancel in the
        // microphone, but no voice and echo that have nothing in common cancel by half over a
        // block: a result more than this (3 dB) louder than heard is made up.
        double louderBesideVoice = 2.0;
        // The share of the blocks with sound, over about four seconds (localShareSmoothing per
        // block), given to the local speaker beyond which a filter that no longer removes the
        // echo counts as not knowing the path (lock-up).
        double localShareSmoothing = 1.0 - 1.0 / 188.0;
        double relearnShare = 0.9;
        // A filter's result is used only while taking its estimate out removes at least this
        // share of the estimate's own energy from the microphone, over about ten blocks
        // (explainSmoothing per block): an estimate of the echo removes about all of it (still
        // more than none at twice the echo's level), one of an echo that is not there adds all
        // of it.
        double explainShare = 0.0;
        double explainSmoothing = 0.9;
    } divergence;

    // The echo-return bound: the most of the call's power its echo can hold.
    struct EchoReturn {
        // How many times the share of the call that the path gives back (or the microphone
        // holds) an echo may hold in a bin, and how fast those shares follow (about four
        // seconds, per block).
        double reach = 4.0;
        double smoothing = 1.0 - 1.0 / 188.0;
    } echoReturn;

    // The near-end floor and the steady tones, as the decisions judge by them.
    struct NearEnd {
        // The microphone's mean energy per block where the echo may be heard follows over
        // about four seconds (per block); a floor of more than floorMatters of it counts.
        double meanSmoothing = 1.0 - 1.0 / 188.0;
        double floorMatters = 0.01;
        // A bin whose floor as heard is this many times the floor without the tones holds a
        // tone.
        float toneInFloor = 4.0f;
        // Where a steady tone makes the floor, a bin with less than this share of it (6 dB
        // and more below) lost part of the room's own sound.
        float toneLost = 0.25f;
    } nearEnd;

    // The loudspeaker's saturation: a loudspeaker driven into its limit rounds the peaks off,
    // and what it rounds off no linear filter of the call can learn. The call is shaped as
    // such a loudspeaker (tanh(d x) / d) would play it, with the drive d that a filter learns
    // the echo of clearly best (clearlyBetter times less left, 3 dB), or not at all, tried
    // driveTrials times at most: once, with the first samples that teach a linear filter the
    // echo (later trials chose a drive on none of the bench's calls, and cost as much).
    struct Loudspeaker {
        std::array<float, 4> drives = {2.0f, 3.0f, 4.5f, 7.0f};
        double clearlyBetter = 2.0;
        size_t driveTrials = 1;
        // A linear filter that removes this much (dB) where the echo is heard alone leaves too
        // little for a drive to explain to be worth the trials (a driven loudspeaker leaves a
        // linear filter about 20 to 25 dB at most).
        double linearEnoughDb = 30.0;
        // Samples at or beyond this (full scale 1) are clipped: the path through them is not
        // linear.
        float clipped = 0.99f;
    } loudspeaker;

    // The look-ahead at the cut.
    struct LookAhead {
        // Blocks in a step (about 1 s) and those it may learn from ahead of it (about 5 s,
        // the step's own among them); steps held back (about 8 s) before they are final.
        size_t stepBlocks = 47;
        size_t aheadBlocks = 235;
        size_t heldSteps = 8;
        // Passes over the samples ahead while the echo is not yet known.
        size_t passes = 2;
        // Tries in vain after which the wait to learn ahead again doubles with each one more
        // (a call whose echo can be learnt is learnt within them: its first words, a local
        // sound the floor must know first), and the times it may double (to 8 times the
        // samples ahead, 40 s): a call whose echo cannot be learnt costs little more than one
        // that learnt it.
        size_t graceTries = 3;
        size_t maxDoublings = 3;
    } lookAhead;

    // The microphone's stationary floor (minimum statistics).
    struct Floor {
        // Each bin's power is smoothed over about three blocks before its minimum is taken.
        float smoothing = 0.7f;
        // Blocks in a window (about a second); the floor is the lowest of the last windows and
        // the one being filled, so it follows a floor that rises within five seconds.
        size_t windowBlocks = 47;
        // The lowest of smoothed noise power lies this far below its mean (a ratio).
        float bias = 2.0f;
        // Blocks before the floor is known: the smoothing must have settled.
        size_t firstBlocks = 12;
    } floor;

    // Steady tones (mains hum, a fan's whine).
    struct Tones {
        // How fast a bin's mean power follows (per block, about a second), and its steadiness
        // (two seconds).
        float meanRate = 1.0f / 23.5f;
        float steadyKeep = 0.96f;
        // Steadiness above which a bin is a tone, and below which a tone is lost; the level
        // (a power ratio, 5 dB either way) and pitch (bins: 6 Hz at 24 kHz) it holds block to
        // block.
        float tone = 0.7f;
        float toneLost = 0.4f;
        float levelHeld = 3.0f;
        float pitchHeld = 0.25f;
        // How fast the turn a tone is fitted by follows its measures (per block, about half a
        // second).
        float pitchRate = 1.0f / 12.0f;
        // How fast the amplitude taken out follows each block's fit (about a quarter second),
        // and the change of fit (a ratio) that it follows at once.
        double amplitudeRate = 1.0 / 12.0;
        double jump = 2.0;
        // How much louder than the call's power beside it a tone must be to be no echo of it
        // (a power ratio): no room gives back 10 dB more than it was played.
        float louderThanEcho = 10.0f;
    } tones;
};

}  // namespace tern
