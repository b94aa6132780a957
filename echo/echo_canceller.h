// Removes from what the microphone heard the echo of what the loudspeakers played: a linear
// adaptive filter that learns the path from the call's samples to the microphone, so the local
// speaker passes untouched whenever that path is known, also while both talk.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/fft.h"
#include "echo/stationary_floor.h"
#include "echo/steady_tones.h"

namespace tern {

// The sum of the squares of `x`, in double precision.
double energy(std::span<const float> x);

// One continuous pair of mono signals at one rate, in blocks. The filter covers echoes that
// arrive from 0 to blockSamples * partitions samples after their reference sample, so the
// delay need not be known. Once it has learnt, the span follows the echo: blocks at its start
// that hold nothing (the audio graph's and the room's delay) move to its end, up to
// MAX_DELAY_BLOCKS, so a reverberant room's tail fits; a path that comes earlier moves it back.
// A tail that decays too slowly to end within the span lengthens it, up to MAX_TAIL_BLOCKS.
//
// It learns only while the call's echo can be heard (the call plays, or played within the
// filter's span) and the local speaker does not talk: a block whose microphone is much louder
// than the echo could be is the local speaker's, and learning from it would
// teach the filter their voice. Two copies of the filter run: one learns, the other removes the
// echo and takes over what the first learnt only when that leaves clearly less behind. A local
// speaker missed at the start of their words moves the learning copy, never the kept one.
//
// A kept filter that makes most blocks louder than the microphone heard them holds something
// other than the path, and one that leaves more than the microphone heard where the echo is
// heard alone has lost it (the laptop moved): both copies start again and the microphone passes
// as heard. A block of the echo alone that would come out louder than heard passes as heard.
// A detector that gives nearly every block to the local speaker for seconds no longer trusts
// the kept filter's estimate of the echo, so a filter that lost the path learns it again.
//
// The microphone's stationary floor (room noise, a fan, mains hum), measured where no echo can
// be heard, and its steady tones, followed in what the kept filter leaves, are no echo: each
// bin steps by the share of its error beyond the floor, and where the floor or tones are a good
// share of what is heard, the decisions judge what lies beyond them.
//
// In the field's terms: a partitioned-block frequency-domain adaptive filter (PBFDAF) with a
// normalised step per bin, regularised by WEAK_BIN_FLOOR of the mean far-end power and scaled by
// a noise-aware factor (the share of the error above the minimum-statistics floor); a
// foreground filter (kept_) and a background one (adapting_) that takes over when clearly
// better; a double-talk detector (localSpeaks()) that compares the microphone with the
// foreground's echo estimate, per block and per quarter block, overruled by their correlation.
//
// Not thread-safe: one caller at a time (the cut's queue).
class EchoCanceller {
  public:
    static constexpr size_t DEFAULT_BLOCK = 512;
    static constexpr size_t DEFAULT_PARTITIONS = 12;
    static constexpr size_t MAX_DELAY_BLOCKS = 24;
    static constexpr size_t MAX_TAIL_BLOCKS = 8;

    // Throws std::runtime_error when the transform cannot be set up.
    explicit EchoCanceller(size_t blockSamples = DEFAULT_BLOCK,
                           size_t partitions = DEFAULT_PARTITIONS);
    // A copy at the same point of the timeline, with a transform of its own; throws as above.
    EchoCanceller(const EchoCanceller& other) = default;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    // Samples in one block of each signal: the filter learns once per block.
    size_t frameSamples() const { return block_; }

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
    bool unsure() const { return !learnt_ && aheadWait_ == 0; }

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
    bool removesEcho() const { return learnt_ && keptRemovesEcho(); }
    // How many times the filter found that it lost the path (or held something else) and
    // started again.
    size_t pathLosses() const { return pathLosses_; }

    // Whether the far end played within the filter's span, so its echo may still be heard.
    bool echoLingers() const { return quietBlocks_ <= partitions_ + delay_; }

  private:
    // Spectra of `partitions_` blocks, real and imaginary parts apart so the loops vectorise.
    struct Spectra {
        std::vector<float> re;
        std::vector<float> im;
    };

    // What a copy learning ahead knew best: its kept filter when that removed the most echo
    // (speech that ends the samples ahead in both talking would otherwise judge it).
    struct Learnt {
        Spectra kept;
        size_t delay;
        size_t partitions;
        double keptError;
        double nearError;
        double toneError;
        double left() const { return keptError / nearError; }
    };

    // One whole block; `nearEnd` is replaced by the result.
    void processBlock(std::span<const float> farEnd, std::span<float> nearEnd);
    // The result for the first `count` samples of the incomplete block in pendingFar_ and
    // pendingNear_, into `out`, without changing the filter.
    void processPartial(size_t count, std::span<float> out);
    // The spectrum of the block before followed by `farEnd` (zero-padded to a block) into
    // spectrum_; the far end's history and power are left as they are.
    void transformFar(std::span<const float> farEnd);
    // The echo that `filter` makes of the far end's history, in the time domain, into `out`;
    // `current` is the spectrum of the newest block, or none for the one in the ring.
    void estimate(const Spectra& filter, std::span<float> out, const Spectra* current = nullptr);
    // Whether this block is the local speaker's: the microphone well above the echo expected,
    // and unlike the kept filter's echo (`likeness`, their squared correlation).
    bool localSpeaks(double nearEnergy, double keptEchoEnergy, double likeness, double farEnergy);
    // The most of the call's power its echo can hold, which tells the room's steady tones
    // from the echo: a few times the share of the call the microphone holds, or, once a path
    // was learnt, the share it gives back, and never more than the call's own. A microphone
    // set low holds far less than the call. The path's share outlasts a lost path: the
    // microphone's and the loudspeaker's levels stay when the laptop moves.
    double echoReach() const;
    // Whether the kept filter removes LEARNT_ERLE of the echo where it is heard alone.
    bool keptRemovesEcho() const;
    // One step of the learning copy towards removing `error`'s echo.
    void adapt(std::span<const float> error);
    // Moves the span to where the kept filter holds the echo, keeping ALIGN_MARGIN empty parts
    // before it.
    void followDelay();
    // Lengthens the span by TAIL_STEP parts when the kept filter's parts decay as a room's
    // tail does and that tail would go on past the span.
    void followTail();
    // The energy of `filter`'s part `p`.
    double partEnergy(const Spectra& filter, size_t p) const;
    // The ring slot of the far block `age` blocks before the newest.
    size_t slot(size_t age) const { return (newest_ + age) % ring_; }
    void resetFilters();
    // The energy of `x` (one block) beyond the microphone's floor, per bin, once the floor is
    // known; its plain energy before. Leaves its power per bin in binPower_ when known.
    double judged(std::span<const float> x);
    // The microphone's steady tones as they sound in this block, from `heard` (the microphone,
    // or what the kept filter left of it), into tonesOut_.
    void followTones(std::span<const float> heard, bool callSilent);
    // `x` (one block) without the steady tones, in freed_ if there are any.
    std::span<const float> lessTones(std::span<const float> x);
    // The power per bin of `x` (one block) under hann_, into binPower_.
    void windowedPower(std::span<const float> x);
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
    void hearRoomFrom(const EchoCanceller& later);
    // The call as a loudspeaker driven by drive_ plays it.
    float shaped(float v) const { return drive_ > 0.0f ? std::tanh(drive_ * v) / drive_ : v; }
    // What `probe`, a copy of this one that went on, learnt becomes this one's.
    void adoptLearning(const EchoCanceller& probe);

    const size_t block_;
    const size_t bins_;
    const size_t basePartitions_;  // the span's first length, in parts
    const size_t maxPartitions_;   // and its longest, with a room's tail
    const size_t ring_;  // far blocks kept: the longest span and the most it may be delayed by
    size_t partitions_;  // the span's parts now
    // A transform that a copy of the canceller does not share.
    class Transform {
      public:
        explicit Transform(size_t size) : fft_(makeRealFft(size)) {}
        Transform(const Transform& other);
        Transform& operator=(const Transform&) = delete;
        explicit operator bool() const { return fft_ != nullptr; }
        RealFft* operator->() const { return fft_.get(); }
        RealFft& operator*() const { return *fft_; }

      private:
        std::unique_ptr<RealFft> fft_;
    };
    Transform fft_;

    Spectra far_;               // the far end's block spectra, `ring_` of them, newest at `newest_`
    Spectra kept_;              // the filter whose output is the result
    Spectra adapting_;          // the filter that learns
    Spectra previous_;          // the kept filter before the last take-over
    std::vector<float> power_;  // the far end's smoothed power per bin
    std::vector<float> farPrev_;
    size_t newest_ = 0;
    size_t delay_ = 0;          // far blocks before the filter's first part
    size_t alignCount_ = 0;     // blocks since the span last looked for the echo
    size_t aheadWait_ = 0;      // blocks until learning ahead may be tried again
    float drive_ = 0.0f;        // how hard the loudspeaker is driven into its limit, 0 if not
    bool driveChosen_ = false;  // once the echo was learnt
    size_t driveTrials_ = 0;    // times the drives were tried
    size_t quietBlocks_;        // blocks since the far end last played, past the span until it has
    size_t constrainNext_ = 0;
    size_t holdBlocks_ = 0;   // blocks left in which the local speaker counts as speaking
    bool learnt_ = false;     // the kept copy once removed a good share of the echo
    bool echoOnly_ = false;   // the last block was the call's echo alone
    double keptError_ = 0.0;  // smoothed error energies of the two copies and the microphone
    double adaptingError_ = 0.0;
    double nearError_ = 0.0;
    double toneError_ = 0.0;      // the steady tones' share of nearError_
    double farRecent_ = 0.0;      // the far end's loudest block energy, fading over the span
    double harm_ = 0.0;           // the share of recent blocks the kept copy made louder
    double previousError_ = 0.0;  // previous_'s smoothed error, as keptError_
    size_t undoBlocks_ = 0;       // blocks left in which previous_ may come back
    double localShare_ = 0.0;  // the share of recent blocks with sound given to the local speaker
    // A share of the call's energy, `part` of `whole`, smoothed over about four seconds.
    struct Share {
        double part;
        double whole;
        void add(double partEnergy, double wholeEnergy);
    };
    // The echo's share of the call over the blocks a learnt filter removed the echo in, and
    // the microphone's over all blocks the call played (see echoReach()).
    Share echoShare_{0.0, 0.0};
    Share micShare_{0.0, 0.0};

    // Scratch, sized once.
    std::vector<float> time_;
    std::vector<std::complex<float>> spectrum_;
    std::vector<float> accRe_;
    std::vector<float> accIm_;
    std::vector<float> keptOut_;
    std::vector<float> adaptingOut_;
    std::vector<float> previousOut_;
    std::vector<double> share_;       // each part's share of the learning step
    std::vector<float> pendingFar_;   // the incomplete block: the call as shaped, the microphone
    std::vector<float> pendingNear_;  // as heard
    size_t pending_ = 0;
    Spectra partial_;              // the incomplete block's far spectrum, one partition
    SteadyTones tones_;            // the microphone's steady tones
    std::vector<float> tonesOut_;  // as they sound in this block
    std::vector<std::complex<float>> toneSpectrum_;
    double toneEnergy_ = 0.0;
    StationaryFloor stationary_;     // the microphone's floor where no echo is heard, tones apart
    StationaryFloor heardFloor_;     // and as heard, with them
    std::vector<float> hann_;        // a Hann window over one block
    std::vector<float> binPower_;    // scratch: one block's windowed power per bin
    std::vector<float> freed_;       // scratch: one block without the steady tones
    std::vector<float> errorPower_;  // the learning copy's windowed error power, smoothed
    double nearMean_ = 0.0;          // the microphone's mean energy per block with echo
    bool floorMatters_ = false;      // the floor or tones are a good share of it: judged()
    size_t pathLosses_ = 0;
    bool probing_ = false;                 // a copy learning ahead, which keeps what it knew best
    std::optional<Learnt> best_;           // in best_
    std::array<double, 4> nearQuarter_{};  // this block's energy in quarters: the microphone
    std::array<double, 4> echoQuarter_{};  // and the kept filter's echo
    bool onsetOnly_ = false;               // the block was the local speaker's by one quarter alone
    // A block's windowed power per bin as its energy: the transform's bins hold size / 2
    // times it, and the window passes 3/8 of it.
    double floorScale() const { return 2.0 / double(2 * block_) * 8.0 / 3.0; }
};

}  // namespace tern
