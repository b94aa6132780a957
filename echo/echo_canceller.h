// Removes from what the microphone heard the echo of what the loudspeakers played: a linear
// adaptive filter that learns the path from the call's samples to the microphone, so the local
// speaker passes untouched whenever that path is known, also while both talk.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "echo/delay_estimator.h"
#include "echo/divergence.h"
#include "echo/double_talk.h"
#include "echo/echo_return_bound.h"
#include "echo/echo_tuning.h"
#include "echo/energy.h"
#include "echo/filter_pair.h"
#include "echo/near_end.h"
#include "echo/partitioned_filter.h"

namespace tern {

// One continuous pair of mono signals at one rate, in blocks, through these blocks:
//
// - DelayEstimator: before the filter has learnt, the span is placed where the echo's first
//   sound arrives, anywhere from 0 to about a second after the call played it (the audio
//   graph, Bluetooth and network sinks, the room).
// - PartitionedFilter: the span covers echoes that arrive within blockSamples * partitions
//   samples of its start. Once it has learnt, the span follows the echo (span_placement.h):
//   blocks at its start that hold nothing move to its end, up to maxDelayBlocks, and a tail
//   that decays too slowly to end within the span lengthens it, up to maxTailBlocks.
// - FilterPair: one copy learns, the other removes the echo and takes over what the first
//   learnt only when that leaves clearly less behind; a local speaker missed at the start of
//   their words moves the learning copy, never the kept one.
// - DoubleTalkDetector: it learns only while the call's echo can be heard (the call plays, or
//   played within the span) and the local speaker does not talk.
// - DivergenceWatch: a kept filter that makes most blocks louder than heard holds something
//   other than the path, and a detector that gives nearly every block to the local speaker
//   for seconds no longer trusts it; one that leaves more than heard where the echo is heard
//   alone has lost the path (the laptop moved): both copies start again and the microphone
//   passes as heard. A block of the echo alone that would come out louder than heard passes
//   as heard.
// - NearEnd and EchoReturnBound: the microphone's floor and steady tones are no echo.
//
// Not thread-safe: one caller at a time (the cut's queue).
class EchoCanceller {
  public:
    // Throws std::runtime_error when the transform cannot be set up.
    explicit EchoCanceller(const EchoTuning& tuning = {});
    // A copy at the same point of the timeline, with a transform of its own; throws as above.
    // An assignment keeps its own transforms and, where sizes match, its memory.
    EchoCanceller(const EchoCanceller& other) = default;
    EchoCanceller& operator=(const EchoCanceller&) = default;

    // Samples in one block of each signal: the filter learns once per block.
    size_t frameSamples() const { return filter_.blockSamples(); }

    // `farEnd` is the reference (what was played), `nearEnd` what the microphone heard at the
    // same time, of any one length, each call following the one before in time; `nearEnd` is
    // replaced by itself without the echo. The samples of a block not yet complete come out at
    // once, with the filter as it stands, and the filter learns from them when the block is
    // complete: a segment that ends within a block leaves the timeline of the next one intact.
    // A block holding a value that is not a number passes as heard and the filter starts
    // learning again; a block with a clipped sample teaches the filter nothing. `echoOnly`,
    // when given (as long as `nearEnd`), is set for each sample whose block the detector gave
    // to the call's echo alone: the call could be heard and the local speaker did not talk
    // (the samples of a block not yet complete take the block before's).
    void process(std::span<const float> farEnd, std::span<float> nearEnd,
                 std::span<char> echoOnly = {});

    // Whether the filter has yet to learn the echo: the samples about to come would teach it
    // more than it knows (learnAhead).
    bool unsure() const { return !pair_.learnt() && aheadWait_ == 0; }

    // Learns from the samples that come next (the same that process() will be given next)
    // without taking them: a copy processes them, and what it learnt, if it learnt the echo,
    // becomes this filter's, so their own start comes out without the echo as well. The
    // timeline is left as it was. Processing at the cut, the whole segment is at hand, and
    // this is how its first seconds (and those after the laptop moved) lose their echo too.
    // Returns whether it learnt the echo.
    bool learnAhead(std::span<const float> farEnd, std::span<const float> nearEnd);

    // Forgets the echo's path, as when the filter finds that it lost it (the laptop moved).
    void forgetPath() { resetFilters(); }
    // Whether the filter knows the echo: it removes a good share of it where it is heard alone.
    bool removesEcho() const { return pair_.learnt() && pair_.removesEcho(); }
    // How many times the filter found that it lost the path (or held something else) and
    // started again.
    size_t pathLosses() const { return pathLosses_; }

    // Whether the far end played within the filter's span, so its echo may still be heard.
    bool echoLingers() const { return quietBlocks_ <= filter_.partitions() + filter_.delay(); }

  private:
    // What a copy learning ahead knew best: its kept filter when that removed the most echo
    // (speech that ends the samples ahead in both talking would otherwise judge it).
    struct Learnt {
        FilterTaps kept;
        size_t delay;
        size_t partitions;
        PairErrors errors;
        double left() const { return errors.kept / errors.near; }
    };

    // One whole block; `nearEnd` is replaced by the result.
    void processBlock(std::span<const float> farEnd, std::span<float> nearEnd);
    // The result for the first `count` samples of the incomplete block in pendingFar_ and
    // pendingNear_, into `out`, without changing the filter.
    void processPartial(size_t count, std::span<float> out);
    // One step of the learning copy towards removing `heardError`'s echo, beside the floor.
    void adapt(std::span<const float> heardError);
    // The span moves to where the kept filter holds the echo, and grows with a room's tail.
    void placeSpan();
    void resetFilters();
    // A copy that went through the samples ahead with the call shaped by `drive`, and whether
    // it learnt the echo from them.
    struct Probe {
        std::unique_ptr<EchoCanceller> copy;
        bool learnt = false;
    };
    Probe probeAhead(std::span<const float> farEnd, std::span<const float> nearEnd,
                     float drive) const;
    // A copy at this point of the timeline that learns ahead with the call shaped by `drive`.
    std::unique_ptr<EchoCanceller> probeCopy(float drive) const;
    // What `later`, a copy of this one that went on, heard of the room (the microphone's
    // floor, its steady tones) becomes this one's.
    void hearRoomFrom(const EchoCanceller& later) {
        near_.hearRoomFrom(later.near_);
        delayEstimator_.takeFindings(later.delayEstimator_);
    }
    // Until the filter has learnt, its span moves to where the delay estimator hears the echo
    // begin, the filters moving with it.
    void placeByDelay();
    // The energy of the call's block `age` blocks before the newest (0 past the history).
    double farEnergyAt(size_t age) const;
    // The call as a loudspeaker driven by drive_ plays it.
    float shaped(float v) const { return drive_ > 0.0f ? std::tanh(drive_ * v) / drive_ : v; }
    // Whether a block holds a clipped sample, through which the path is not linear.
    bool clipped(std::span<const float> x) const;
    // What `probe`, a copy of this one that went on, learnt becomes this one's.
    void adoptLearning(const EchoCanceller& probe);

    EchoTuning t_;
    PartitionedFilter filter_;
    FilterPair pair_;
    DoubleTalkDetector doubleTalk_;
    DivergenceWatch divergence_;
    EchoReturnBound echoReturn_;
    NearEnd near_;
    DelayEstimator delayEstimator_;
    std::vector<double> farEnergies_;  // the call's block energies, newest at farNewest_
    size_t farNewest_ = 0;

    size_t alignCount_ = 0;     // blocks since the span last looked for the echo
    size_t aheadWait_ = 0;      // blocks until learning ahead may be tried again
    size_t vainTries_ = 0;      // tries to learn ahead in vain while the call played
    float drive_ = 0.0f;        // how hard the loudspeaker is driven into its limit, 0 if not
    bool driveChosen_ = false;  // once the echo was learnt
    size_t driveTrials_ = 0;    // times the drives were tried
    size_t quietBlocks_;        // blocks since the far end last played, past the span until it has
    bool echoOnly_ = false;     // the last block was the call's echo alone
    double farRecent_ = 0.0;    // the far end's loudest block energy, fading over the span
    size_t pathLosses_ = 0;
    bool probing_ = false;        // a copy learning ahead, which keeps what it knew best
    std::optional<Learnt> best_;  // in best_

    // Scratch, sized once.
    std::vector<float> keptOut_;
    std::vector<float> adaptingOut_;
    std::vector<float> previousOut_;
    std::vector<float> pendingFar_;   // the incomplete block: the call as shaped, the microphone
    std::vector<float> pendingNear_;  // as heard
    size_t pending_ = 0;
    FilterTaps partial_;  // the incomplete block's far spectrum, one part
};

}  // namespace tern
