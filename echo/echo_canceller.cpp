// A partitioned-block frequency-domain adaptive filter (overlap-save): the filter's taps are
// cut into blocks, each block's spectrum multiplies the far end's spectrum of as many blocks
// earlier, so a long echo path costs a few multiplications per bin instead of a convolution.
#include "echo/echo_canceller.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace tern {

namespace {

// The learning copy's step, as a share of the way to the best filter for one block.
constexpr float STEP = 1.0f;
// The share of the step that every part of the filter gets alike, as a multiple of the mean
// share; the rest follows what each part holds.
constexpr double EVEN_SHARE = 2.0;
// Each bin's step is normalised by the far end's power there plus this share of its mean power
// over all bins: a bin where the call carries little still learns, at most ten times slower
// than the mean (speech has 12 to 30 dB less above 1 kHz than below), while a local voice
// that slips past the detector cannot swing it wide.
constexpr float WEAK_BIN_FLOOR = 0.1f;
// How fast the error energies follow, per block: about ten blocks of memory.
constexpr double ERROR_SMOOTHING = 0.9;
// The learning copy takes over when its error is this share of the kept one's or less, and
// starts again from the kept one when its error is this many times larger.
constexpr double TAKE_OVER = 0.7;
constexpr double START_AGAIN = 4.0;
// How many times the share of the call that the path gives back (or the microphone holds) an
// echo may hold in a bin, and how fast those shares follow (about four seconds).
constexpr double ECHO_REACH = 4.0;
constexpr double ECHO_SHARE_SMOOTHING = 1.0 - 1.0 / 188.0;
// Mean power per sample below which the far end counts as silent (-100 dBFS).
constexpr double SILENT_POWER = 1e-10;
// The local speaker talks when the microphone is this many times louder than the echo
// expected; until the filter has learnt the echo's level, that is the call's own (no room
// makes the echo louder than what played), and it has learnt once it removes 10 dB. After
// that it is the kept filter's estimate plus what that filter has been missing of the echo
// alone: a filter that knows the steady echo but not yet its onsets would otherwise take
// every onset for the local speaker and never learn it.
constexpr double LOCAL_OVER_ECHO = 2.0;
constexpr double LEARNT_ERLE = 10.0;
// A microphone whose block follows the kept filter's echo this closely (the squared
// correlation of the two) is the echo, whatever its level: a filter that has learnt the path's
// shape but not yet its gain would otherwise take all the echo for the local speaker.
constexpr double ECHO_LIKENESS = 0.81;
// Blocks (about 100 ms) that learning waits after the local speaker, whose words trail off
// below the detector before they end.
constexpr size_t HOLD_BLOCKS = 5;
// Parts of a block weighed on their own for the local speaker's first words.
constexpr size_t QUARTERS = 4;
// For this many blocks of the echo alone after a take-over (about two seconds), the filter it
// replaced comes back if the new one leaves this many times as much error (6 dB).
constexpr size_t UNDO_BLOCKS = 94;
constexpr double UNDO_WORSE = 4.0;
// The kept filter is harmful when its result is LOUDER than the microphone in more than HARMFUL
// of the blocks, counted over about a second (HARM_SMOOTHING per block).
constexpr double HARM_SMOOTHING = 0.98;
constexpr double LOUDER = 1.26;              // 1 dB
constexpr double LOUDER_BESIDE_VOICE = 2.0;  // 3 dB
constexpr double HARMFUL = 0.75;
// The share of the blocks with sound, over about four seconds (LOCAL_SHARE_SMOOTHING per block),
// given to the local speaker beyond which the filter counts as not knowing the path.
constexpr double LOCAL_SHARE_SMOOTHING = 1.0 - 1.0 / 188.0;
constexpr double RELEARN_SHARE = 0.9;
// A loudspeaker driven into its limit rounds the peaks off, and what it rounds off no linear
// filter of the call can learn: the call is shaped as such a loudspeaker (tanh(d x) / d) would
// play it, with the drive d that a filter learns the echo of clearly best (CLEARLY_BETTER
// times less left, 3 dB), or not at all.
constexpr float DRIVES[] = {2.0f, 3.0f, 4.5f, 7.0f};
constexpr double CLEARLY_BETTER = 2.0;
constexpr size_t DRIVE_TRIALS = 3;
// Passes over the samples ahead while the echo is not yet known.
constexpr size_t LOOK_AHEAD_PASSES = 2;
// About every second a learnt filter's parts are weighed: leading parts that hold less than
// ALIGN_EMPTY of the fullest one's energy (-18 dB; what a filter learns where no echo is sits
// 25 to 30 dB down) are the delay, and all but ALIGN_MARGIN of them (about 20 ms, for a path
// that comes a little earlier) move to the span's end. When even the first part holds echo,
// the span moves back by ALIGN_MARGIN.
constexpr size_t ALIGN_EVERY = 47;
constexpr double ALIGN_EMPTY = 0.015;
constexpr size_t ALIGN_MARGIN = 1;
// A room's tail decays smoothly: fitted (in dB) over DECAY_PARTS parts from the second after
// the fullest, it holds at least TAIL_STARTS of the fullest (-20 dB; what a filter learns
// where no echo is sits lower) and strays from the fit by TAIL_FIT_DB at most. One that would
// leave more than TAIL_LEFT of the filter's energy past the span (-40 dB) gets TAIL_STEP more
// parts, up to MAX_TAIL_BLOCKS.
constexpr size_t DECAY_PARTS = 8;
constexpr double TAIL_STARTS = 0.01;
constexpr double TAIL_FIT_DB = 1.25;
constexpr double TAIL_LEFT = 1.0e-4;
constexpr size_t TAIL_STEP = 2;

// The microphone's mean energy per block where the echo may be heard follows over about four
// seconds; a floor of more than FLOOR_MATTERS of it counts.
constexpr double NEAR_MEAN_SMOOTHING = 1.0 - 1.0 / 188.0;
constexpr double FLOOR_MATTERS = 0.01;
// A bin whose floor as heard is this many times the floor without the tones holds a tone.
constexpr float TONE_IN_FLOOR = 4.0f;

// Samples at or beyond this are clipped: the path through them is not linear.
constexpr float CLIPPED = 0.99f;

bool clipped(std::span<const float> x) {
    return std::any_of(x.begin(), x.end(), [](float v) { return std::fabs(v) >= CLIPPED; });
}

}  // namespace

double energy(std::span<const float> x) {
    return std::inner_product(x.begin(), x.end(), x.begin(), 0.0);
}

EchoCanceller::EchoCanceller(size_t blockSamples, size_t partitions)
    : block_(blockSamples),
      bins_(blockSamples + 1),
      basePartitions_(partitions),
      maxPartitions_(partitions + MAX_TAIL_BLOCKS),
      ring_(partitions + MAX_TAIL_BLOCKS + MAX_DELAY_BLOCKS),
      partitions_(partitions),
      fft_(2 * blockSamples),
      quietBlocks_(partitions + 1),
      tones_(blockSamples),
      stationary_(blockSamples + 1),
      heardFloor_(blockSamples + 1) {
    if (!fft_ || partitions_ == 0) throw std::runtime_error("echo cancellation cannot be set up");
    for (Spectra* s : {&kept_, &adapting_, &previous_}) {
        s->re.assign(maxPartitions_ * bins_, 0.0f);
        s->im.assign(maxPartitions_ * bins_, 0.0f);
    }
    far_.re.assign(ring_ * bins_, 0.0f);
    far_.im.assign(ring_ * bins_, 0.0f);
    power_.assign(bins_, 0.0f);
    farPrev_.assign(block_, 0.0f);
    time_.assign(2 * block_, 0.0f);
    spectrum_.assign(bins_, {});
    accRe_.assign(bins_, 0.0f);
    accIm_.assign(bins_, 0.0f);
    keptOut_.assign(block_, 0.0f);
    adaptingOut_.assign(block_, 0.0f);
    previousOut_.assign(block_, 0.0f);
    share_.assign(maxPartitions_, 0.0);
    pendingFar_.assign(block_, 0.0f);
    pendingNear_.assign(block_, 0.0f);
    tonesOut_.assign(block_, 0.0f);
    toneSpectrum_.assign(bins_, {});
    partial_.re.assign(bins_, 0.0f);
    partial_.im.assign(bins_, 0.0f);
    hann_.resize(block_);
    for (size_t i = 0; i < block_; ++i) {
        const double v = std::sin(std::numbers::pi * (double(i) + 0.5) / double(block_));
        hann_[i] = static_cast<float>(v * v);
    }
    binPower_.assign(bins_, 0.0f);
    freed_.assign(block_, 0.0f);
    errorPower_.assign(bins_, 0.0f);
}

void EchoCanceller::followTones(std::span<const float> heard, bool callSilent) {
    tones_.fit(heard, callSilent, power_, static_cast<float>(echoReach()), tonesOut_, *fft_);
    toneEnergy_ = tones_.count() > 0 ? energy(tonesOut_) : 0.0;
}

std::span<const float> EchoCanceller::lessTones(std::span<const float> x) {
    if (tones_.count() == 0) return x;
    for (size_t i = 0; i < block_; ++i)
        freed_[i] = x[i] - tonesOut_[i];
    return freed_;
}

double EchoCanceller::judged(std::span<const float> x) {
    if (!floorMatters_) return energy(x);
    // Beside the floor as heard, tones and all: a tone that speech hid from SteadyTones for a
    // while is still no echo.
    windowedPower(x);
    const std::span<const float> f = heardFloor_.floor();
    const std::span<const float> less = stationary_.floor();
    double sum = 0.0;
    for (size_t k = 0; k < bins_; ++k) {
        const float d = binPower_[k] - f[k];
        // Where a steady tone makes the floor, a bin with less than a quarter of it (6 dB and
        // more below) lost part of the room's own sound: a filter that follows the tone looks
        // better than it is if only what lies beyond the floor counts.
        const float quarter = 0.25f * f[k];
        sum += d > 0.0f ? d
                        : (f[k] > TONE_IN_FLOOR * less[k] && binPower_[k] < quarter
                               ? quarter - binPower_[k]
                               : 0.0f);
    }
    return sum * floorScale();
}

void EchoCanceller::windowedPower(std::span<const float> x) {
    for (size_t i = 0; i < block_; ++i)
        time_[i] = x[i] * hann_[i];
    std::fill(time_.begin() + static_cast<ptrdiff_t>(block_), time_.end(), 0.0f);
    fft_->forward(time_, spectrum_);
    for (size_t k = 0; k < bins_; ++k)
        binPower_[k] = std::norm(spectrum_[k]);
}

EchoCanceller::Transform::Transform(const Transform& other)
    : fft_(other.fft_ ? makeRealFft(other.fft_->size()) : nullptr) {
    if (other.fft_ && !fft_) throw std::runtime_error("echo cancellation cannot be set up");
}

EchoCanceller::Probe EchoCanceller::probeAhead(std::span<const float> farEnd,
                                               std::span<const float> nearEnd, float drive) const {
    // Each pass starts again at this canceller's point of the timeline with what the passes
    // before learnt and heard of the room: speech that leaves the echo alone only now and then
    // needs more than one.
    Probe probe{probeCopy(drive), false};
    std::vector<float> heard(nearEnd.size());
    for (size_t pass = 0;; ++pass) {
        std::copy(nearEnd.begin(), nearEnd.end(), heard.begin());
        probe.copy->process(farEnd, heard);
        probe.learnt = probe.copy->best_.has_value();
        if (!probe.learnt || pass + 1 == LOOK_AHEAD_PASSES) return probe;
        std::unique_ptr<EchoCanceller> again = probeCopy(drive);
        again->adoptLearning(*probe.copy);
        again->hearRoomFrom(*probe.copy);
        probe.copy = std::move(again);
    }
}

std::unique_ptr<EchoCanceller> EchoCanceller::probeCopy(float drive) const {
    auto copy = std::make_unique<EchoCanceller>(*this);
    copy->drive_ = drive;
    copy->probing_ = true;
    copy->best_.reset();
    return copy;
}

bool EchoCanceller::learnAhead(std::span<const float> farEnd, std::span<const float> nearEnd) {
    // Steady tones whose floor was not known as the copies set out leave what they removed
    // unclear: the trials of drives wait.
    const bool judgeable = heardFloor_.total() > 0.0;
    Probe linear = probeAhead(farEnd, nearEnd, drive_);
    // What the copy heard of the room holds for these samples too, learnt or not: their start
    // is judged beside the floor and the tones the seconds ahead show.
    hearRoomFrom(*linear.copy);
    // A copy that set out not knowing the floor beside steady tones could not tell what it
    // removed: once more, knowing it.
    if (!linear.learnt && !judgeable && heardFloor_.total() > 0.0 && tones_.count() > 0)
        linear = probeAhead(farEnd, nearEnd, drive_);
    std::unique_ptr<EchoCanceller> best = linear.learnt ? std::move(linear.copy) : nullptr;
    // Until the echo is first learnt, loudspeakers driven into their limit are tried too (a
    // few times at most, for the cost): the one whose echo a filter learns clearly best is
    // taken, and kept from then on.
    if (!driveChosen_ && driveTrials_ < DRIVE_TRIALS && (judgeable || tones_.count() == 0)) {
        ++driveTrials_;
        const auto left = [](const EchoCanceller& c) { return c.best_->left(); };
        std::unique_ptr<EchoCanceller> driven;
        for (const float drive : DRIVES) {
            Probe probe = probeAhead(farEnd, nearEnd, drive);
            if (probe.learnt && (!driven || left(*probe.copy) < left(*driven)))
                driven = std::move(probe.copy);
        }
        if (driven && (!best || left(*driven) * CLEARLY_BETTER < left(*best)))
            best = std::move(driven);
    }
    if (!best) {
        // Samples that taught a copy nothing would teach it nothing the next second either:
        // the cost stays bounded while no echo can be learnt (a steady local sound, a local
        // speaker who never pauses).
        aheadWait_ = farEnd.size() / block_;
        return false;
    }
    driveChosen_ = true;
    drive_ = best->drive_;
    adoptLearning(*best);
    return true;
}

void EchoCanceller::hearRoomFrom(const EchoCanceller& later) {
    // Levels and pitches, none of them bound to the timeline.
    stationary_ = later.stationary_;
    heardFloor_ = later.heardFloor_;
    tones_.takeFindings(later.tones_);
    nearMean_ = later.nearMean_;
}

void EchoCanceller::adoptLearning(const EchoCanceller& probe) {
    // The filter at its best and how well it did then; the far end's history stays this
    // one's own.
    assert(probe.best_);
    const Learnt& best = *probe.best_;
    kept_ = best.kept;
    adapting_ = best.kept;
    delay_ = best.delay;
    partitions_ = best.partitions;
    learnt_ = true;
    keptError_ = best.keptError;
    adaptingError_ = best.keptError;
    nearError_ = best.nearError;
    toneError_ = best.toneError;
    harm_ = 0.0;
    localShare_ = 0.0;
    undoBlocks_ = 0;
    alignCount_ = 0;
}

void EchoCanceller::process(std::span<const float> farEnd, std::span<float> nearEnd,
                            std::span<char> echoOnly) {
    assert(farEnd.size() == nearEnd.size());
    assert(echoOnly.empty() || echoOnly.size() == nearEnd.size());
    for (size_t at = 0; at < farEnd.size();) {
        const size_t take = std::min(block_ - pending_, farEnd.size() - at);
        const auto from = static_cast<ptrdiff_t>(at);
        const auto to = static_cast<ptrdiff_t>(at + take);
        const auto first = static_cast<ptrdiff_t>(pending_);
        std::transform(farEnd.begin() + from, farEnd.begin() + to, pendingFar_.begin() + first,
                       [this](float v) { return shaped(v); });
        std::copy(nearEnd.begin() + from, nearEnd.begin() + to, pendingNear_.begin() + first);
        pending_ += take;
        const auto last = static_cast<ptrdiff_t>(pending_);
        if (pending_ == block_) {
            // The block's earlier samples came out with an earlier call.
            processBlock(pendingFar_, pendingNear_);
            std::copy(pendingNear_.begin() + first, pendingNear_.end(), nearEnd.begin() + from);
            if (!echoOnly.empty())
                std::fill(echoOnly.begin() + from, echoOnly.begin() + to, echoOnly_);
            pending_ = 0;
        } else {
            processPartial(pending_, adaptingOut_);
            std::copy(adaptingOut_.begin() + first, adaptingOut_.begin() + last,
                      nearEnd.begin() + from);
            if (!echoOnly.empty())
                std::fill(echoOnly.begin() + from, echoOnly.begin() + to, echoOnly_);
        }
        at += take;
    }
}

void EchoCanceller::transformFar(std::span<const float> farEnd) {
    std::copy(farPrev_.begin(), farPrev_.end(), time_.begin());
    std::copy(farEnd.begin(), farEnd.end(), time_.begin() + static_cast<ptrdiff_t>(block_));
    std::fill(time_.begin() + static_cast<ptrdiff_t>(block_ + farEnd.size()), time_.end(), 0.0f);
    fft_->forward(time_, spectrum_);
}

void EchoCanceller::processPartial(size_t count, std::span<float> out) {
    const std::span<const float> far(pendingFar_.data(), count);
    const std::span<const float> near(pendingNear_.data(), count);
    std::copy(near.begin(), near.end(), out.begin());
    const double farEnergy = energy(far);
    const bool playing = farEnergy > SILENT_POWER * static_cast<double>(count);
    // Not a number, or nothing the filter covers has played: the samples pass as heard.
    if (!std::isfinite(farEnergy) || (!playing && quietBlocks_ >= partitions_ + delay_)) return;
    transformFar(far);
    for (size_t k = 0; k < bins_; ++k) {
        partial_.re[k] = spectrum_[k].real();
        partial_.im[k] = spectrum_[k].imag();
    }
    estimate(kept_, keptOut_, &partial_);
    for (size_t i = 0; i < count; ++i)
        keptOut_[i] = near[i] - keptOut_[i];
    // Whoever talks, a result much louder than heard holds an echo the filter made up.
    const double left = energy(std::span<const float>(keptOut_.data(), count));
    if (std::isfinite(left) && left <= LOUDER_BESIDE_VOICE * energy(near))
        std::copy_n(keptOut_.begin(), count, out.begin());
}

void EchoCanceller::processBlock(std::span<const float> farEnd, std::span<float> nearEnd) {
    // Whether the call was silent for the whole span before this block: a steady tone heard
    // then is the room's, no echo.
    const bool callSilent = quietBlocks_ > partitions_ + delay_ + 1;
    if (aheadWait_ > 0) --aheadWait_;
    echoOnly_ = false;
    const double farEnergy = energy(farEnd);
    const bool farFinite = std::isfinite(farEnergy);

    // The far end's spectrum over this block and the one before; a block that is not a number
    // counts as silence, so the history stays usable.
    if (farFinite) {
        transformFar(farEnd);
    } else {
        transformFar({});
    }
    std::copy(time_.begin() + static_cast<ptrdiff_t>(block_), time_.end(), farPrev_.begin());
    newest_ = (newest_ + ring_ - 1) % ring_;
    {
        float* xr = far_.re.data() + newest_ * bins_;
        float* xi = far_.im.data() + newest_ * bins_;
        for (size_t k = 0; k < bins_; ++k) {
            xr[k] = spectrum_[k].real();
            xi[k] = spectrum_[k].imag();
        }
    }
    const bool playing = farFinite && farEnergy > SILENT_POWER * static_cast<double>(block_);
    quietBlocks_ = playing ? 0 : quietBlocks_ + 1;
    // Nothing the filter covers has played: no echo can be in this block, and what the
    // microphone holds beside the local speaker is its floor.
    if (quietBlocks_ > partitions_ + delay_) {
        followTones(nearEnd, callSilent);
        windowedPower(nearEnd);
        heardFloor_.add(binPower_);
        if (tones_.count() > 0) windowedPower(lessTones(nearEnd));
        stationary_.add(binPower_);
        return;
    }

    // The far end's power per bin follows over the filter's span, from the block its first
    // part sees.
    const float keep = 1.0f - 1.0f / static_cast<float>(partitions_);
    const float* xr = far_.re.data() + slot(delay_) * bins_;
    const float* xi = far_.im.data() + slot(delay_) * bins_;
    for (size_t k = 0; k < bins_; ++k)
        power_[k] = keep * power_[k] + (1.0f - keep) * (xr[k] * xr[k] + xi[k] * xi[k]);
    // The echo lingers for the filter's span after the call falls silent.
    farRecent_ = std::max(farFinite ? farEnergy : 0.0, keep * farRecent_);

    estimate(kept_, keptOut_);
    estimate(adapting_, adaptingOut_);
    const double keptEcho = energy(keptOut_);
    const double nearEnergy = energy(nearEnd);
    // The local speaker's first words fill only part of a block, beside an echo that may be
    // loud: each quarter is weighed too.
    const size_t quarter = block_ / QUARTERS;
    for (size_t q = 0; q < QUARTERS; ++q) {
        const auto from = static_cast<ptrdiff_t>(q * quarter);
        const auto to = static_cast<ptrdiff_t>((q + 1) * quarter);
        nearQuarter_[q] = std::inner_product(nearEnd.begin() + from, nearEnd.begin() + to,
                                             nearEnd.begin() + from, 0.0);
        echoQuarter_[q] = std::inner_product(keptOut_.begin() + from, keptOut_.begin() + to,
                                             keptOut_.begin() + from, 0.0);
    }
    const double alike = std::inner_product(keptOut_.begin(), keptOut_.end(), nearEnd.begin(), 0.0);
    const double likeness =
        alike > 0.0 && keptEcho > 0.0 ? alike * alike / (keptEcho * nearEnergy) : 0.0;
    for (size_t i = 0; i < block_; ++i) {
        keptOut_[i] = nearEnd[i] - keptOut_[i];
        adaptingOut_[i] = nearEnd[i] - adaptingOut_[i];
    }
    // Once the filter knows the echo, what it leaves holds the tones with less of it beside them.
    followTones(keptOut_, callSilent);
    const double keptError = energy(keptOut_);
    const double adaptingError = energy(adaptingOut_);
    // A floor that makes up a good share of what the microphone hears beside the echo (a hum,
    // a fan), or steady tones, would be most of every error: the decisions then judge what
    // lies beyond them.
    if (std::isfinite(nearEnergy))
        nearMean_ = NEAR_MEAN_SMOOTHING * nearMean_ + (1.0 - NEAR_MEAN_SMOOTHING) * nearEnergy;
    floorMatters_ =
        heardFloor_.total() > 0.0 &&
        (tones_.count() > 0 || heardFloor_.total() * floorScale() > FLOOR_MATTERS * nearMean_);
    // While the filter the last take-over replaced may come back, its error is followed too.
    double previousBlockError = 0.0;
    if (undoBlocks_ > 0) {
        estimate(previous_, previousOut_);
        for (size_t i = 0; i < block_; ++i)
            previousOut_[i] = nearEnd[i] - previousOut_[i];
        previousBlockError = judged(previousOut_);
        if (!std::isfinite(previousBlockError)) undoBlocks_ = 0;
    }
    if (!std::isfinite(keptError) || !std::isfinite(adaptingError) || !std::isfinite(nearEnergy)) {
        resetFilters();
        return;
    }
    const double nearJudged = judged(nearEnd);
    const double keptJudged = judged(keptOut_);
    const double adaptingJudged = judged(adaptingOut_);
    const double toneJudged = floorMatters_ ? 0.0 : toneEnergy_;
    // A kept filter whose result is louder than the microphone in most blocks the call could be
    // heard in holds something that is not the path (the local speaker, learnt before the
    // detector knew the echo's level, or a path that has since moved): both copies start again
    // from nothing, and the microphone passes as heard meanwhile.
    harm_ = HARM_SMOOTHING * harm_ + (keptError > LOUDER * nearEnergy ? 1.0 - HARM_SMOOTHING : 0.0);
    if (harm_ > HARMFUL) {
        ++pathLosses_;
        resetFilters();
        return;
    }
    const bool local = localSpeaks(nearJudged, keptEcho, likeness, farRecent_);
    echoOnly_ = !local;
    // A kept filter that has lost the path (or learnt it wrongly) expects too little echo, so
    // the detector takes every block for the local speaker and the filter never learns again.
    // Nobody talks over the whole of a call's words for seconds on end: when the detector has
    // said so, it goes back to judging by the call's own level until the filter learns again.
    if (nearJudged > SILENT_POWER * static_cast<double>(block_)) {
        localShare_ = LOCAL_SHARE_SMOOTHING * localShare_ +
                      (local && !onsetOnly_ ? 1.0 - LOCAL_SHARE_SMOOTHING : 0.0);
        // A filter that still removes a good share of the echo where the echo is heard alone
        // is trusted: only the local speaker talks that much then.
        if (learnt_ && localShare_ > RELEARN_SHARE && !keptRemovesEcho()) {
            learnt_ = false;
            localShare_ = 0.0;
        }
    }
    // Only while the call's echo alone is heard do the errors say which copy knows it better.
    if (!local) {
        keptError_ = ERROR_SMOOTHING * keptError_ + keptJudged;
        adaptingError_ = ERROR_SMOOTHING * adaptingError_ + adaptingJudged;
        nearError_ = ERROR_SMOOTHING * nearError_ + nearJudged;
        toneError_ = ERROR_SMOOTHING * toneError_ + (std::isfinite(toneJudged) ? toneJudged : 0.0);
    }

    // A kept filter that leaves more than the microphone heard where the echo is heard alone,
    // and a learning copy no better, have lost the path (the laptop moved): learning starts
    // again from nothing, which is nearer the new path than the old one is, and judges by the
    // call's own level meanwhile. The block passes as heard.
    if (learnt_ && !local && keptError_ > nearError_ && adaptingError_ > nearError_) {
        ++pathLosses_;
        resetFilters();
        if (!clipped(farEnd) && !clipped(nearEnd)) adapt(nearEnd);
        return;
    }
    bool tookOver = false;
    if (!local && adaptingError_ <= TAKE_OVER * keptError_ && adaptingError_ < nearError_) {
        // The filter it replaces stays at hand, with how well it did, for a while.
        previous_ = kept_;
        previousError_ = keptError_;
        undoBlocks_ = UNDO_BLOCKS;
        kept_ = adapting_;
        keptError_ = adaptingError_;
        tookOver = true;
    } else if (adaptingError_ > START_AGAIN * keptError_) {
        adapting_ = kept_;
        adaptingError_ = keptError_;
    }
    // A learning copy can look better for a few blocks by following a local speaker the
    // detector missed, and then remove far less echo than the filter it replaced: that one
    // comes back, and learning starts again from it.
    if (!tookOver && undoBlocks_ > 0) {
        if (!local) {
            --undoBlocks_;
            previousError_ = ERROR_SMOOTHING * previousError_ + previousBlockError;
        }
        if (keptError_ > UNDO_WORSE * previousError_) {
            kept_ = previous_;
            adapting_ = previous_;
            keptError_ = previousError_;
            adaptingError_ = previousError_;
            undoBlocks_ = 0;
        }
    }
    if (!learnt_ && keptRemovesEcho()) learnt_ = true;
    // What the path gives back of the call, against the call's level as farRecent_ follows
    // it; and, known from the first block, what the microphone holds: no echo holds more.
    if (learnt_ && !local && keptRemovesEcho() && std::isfinite(keptEcho))
        echoShare_.add(keptEcho, farRecent_);
    if (std::isfinite(nearEnergy)) micShare_.add(nearEnergy, farRecent_);
    if (probing_ && learnt_ && keptRemovesEcho() &&
        (!best_ || keptError_ < best_->left() * nearError_)) {
        if (best_) {
            best_->kept = kept_;
        } else {
            best_.emplace(Learnt{kept_, 0, 0, 0.0, 0.0, 0.0});
        }
        best_->delay = delay_;
        best_->partitions = partitions_;
        best_->keptError = keptError_;
        best_->nearError = nearError_;
        best_->toneError = toneError_;
    }
    if (learnt_ && ++alignCount_ >= ALIGN_EVERY) {
        alignCount_ = 0;
        if (keptRemovesEcho()) {
            followDelay();
            followTail();
        }
    }
    // Where the echo is heard alone, a result louder than the microphone holds an echo the
    // filter made up (the path moved away from it): the block passes as heard instead. While
    // the local speaker talks, their voice and the echo can partly cancel in the microphone,
    // so a good result may be a little louder there, but no voice and echo that have nothing
    // in common cancel by half over a block: a result that much louder is made up too.
    const std::vector<float>& out = tookOver ? adaptingOut_ : keptOut_;
    if (energy(out) <= (local ? LOUDER_BESIDE_VOICE : LOUDER) * nearEnergy)
        std::copy(out.begin(), out.end(), nearEnd.begin());
    // The echo's tail after the call falls silent teaches the filter the path's length; a
    // clipped block would teach it a path that is not there.
    if (!local && !clipped(farEnd) && !clipped(nearEnd)) adapt(adaptingOut_);
}

bool EchoCanceller::localSpeaks(double nearEnergy, double keptEchoEnergy, double likeness,
                                double farEnergy) {
    const double missed = (1.0 - ERROR_SMOOTHING) * keptError_;
    const double expected = learnt_ ? keptEchoEnergy + missed : farEnergy;
    const bool echoAlike = learnt_ && likeness >= ECHO_LIKENESS;
    onsetOnly_ = false;
    if (nearEnergy > LOCAL_OVER_ECHO * expected && !echoAlike) {
        holdBlocks_ = HOLD_BLOCKS;
        return true;
    }
    if (holdBlocks_ > 0) {
        --holdBlocks_;
        return true;
    }
    // Words that start within the block show in one of its quarters first, beside an echo
    // that may be loud. Judged so, a block is kept from learning, but neither holds learning
    // back after it nor says the filter lost the path: a path that moved shows the same.
    if (learnt_ && !floorMatters_ && !echoAlike) {
        for (size_t q = 0; q < QUARTERS; ++q) {
            const double echo =
                std::max(echoQuarter_[q] + missed / QUARTERS, expected / (QUARTERS * QUARTERS));
            onsetOnly_ = onsetOnly_ || nearQuarter_[q] > LOCAL_OVER_ECHO * echo;
        }
    }
    return onsetOnly_;
}

double EchoCanceller::echoReach() const {
    double share = 1.0;
    for (const Share& s : {echoShare_, micShare_}) {
        if (s.whole > 0.0) share = std::min(share, s.part / s.whole);
    }
    return std::min(1.0, ECHO_REACH * share);
}

void EchoCanceller::Share::add(double partEnergy, double wholeEnergy) {
    part = ECHO_SHARE_SMOOTHING * part + partEnergy;
    whole = ECHO_SHARE_SMOOTHING * whole + wholeEnergy;
}

bool EchoCanceller::keptRemovesEcho() const {
    // A steady tone is in both and is no echo: what the microphone holds beyond it must be,
    // and enough of it to judge by.
    const double tone = std::min(toneError_, 0.8 * nearError_);
    return (keptError_ - tone) * std::pow(10.0, LEARNT_ERLE / 10.0) < nearError_ - tone;
}

void EchoCanceller::estimate(const Spectra& filter, std::span<float> out, const Spectra* current) {
    std::fill(accRe_.begin(), accRe_.end(), 0.0f);
    std::fill(accIm_.begin(), accIm_.end(), 0.0f);
    for (size_t p = 0; p < partitions_; ++p) {
        // With a block of its own, the ring's newest block is one older.
        const size_t age = p + delay_;
        const float* xr = nullptr;
        const float* xi = nullptr;
        if (current && age == 0) {
            xr = current->re.data();
            xi = current->im.data();
        } else {
            const size_t at = slot(current ? age - 1 : age);
            xr = far_.re.data() + at * bins_;
            xi = far_.im.data() + at * bins_;
        }
        const float* wr = filter.re.data() + p * bins_;
        const float* wi = filter.im.data() + p * bins_;
        float* yr = accRe_.data();
        float* yi = accIm_.data();
        for (size_t k = 0; k < bins_; ++k) {
            yr[k] += wr[k] * xr[k] - wi[k] * xi[k];
            yi[k] += wr[k] * xi[k] + wi[k] * xr[k];
        }
    }
    for (size_t k = 0; k < bins_; ++k)
        spectrum_[k] = {accRe_[k], accIm_[k]};
    fft_->inverse(spectrum_, time_);
    // Overlap-save: the second half is the linear convolution of this block.
    std::copy(time_.begin() + static_cast<ptrdiff_t>(block_), time_.end(), out.begin());
}

void EchoCanceller::adapt(std::span<const float> heardError) {
    // With the floor judged by, the steady tones leave the error the filter learns from.
    const bool toned = tones_.count() > 0 && !floorMatters_;
    const std::span<const float> error = floorMatters_ ? lessTones(heardError) : heardError;
    // Where the error is mostly the microphone's floor, a full step would follow the noise:
    // each bin steps by the share of its error that is beyond the floor.
    const bool floored = stationary_.total() > 0.0;
    if (floored) {
        windowedPower(error);
        for (size_t k = 0; k < bins_; ++k)
            errorPower_[k] = 0.8f * errorPower_[k] + 0.2f * binPower_[k];
    }
    std::fill(time_.begin(), time_.begin() + static_cast<ptrdiff_t>(block_), 0.0f);
    std::copy(error.begin(), error.end(), time_.begin() + static_cast<ptrdiff_t>(block_));
    fft_->forward(time_, spectrum_);
    // Where a steady tone makes up a bin's error, the call would teach the filter the tone:
    // that share of the bin's step is left out.
    if (toned) {
        std::fill(time_.begin(), time_.begin() + static_cast<ptrdiff_t>(block_), 0.0f);
        std::copy(tonesOut_.begin(), tonesOut_.end(),
                  time_.begin() + static_cast<ptrdiff_t>(block_));
        fft_->forward(time_, toneSpectrum_);
    }
    // Each bin normalised by the far end's power over the filter's span plus a share of the
    // mean over all bins (WEAK_BIN_FLOOR).
    const float mean =
        std::accumulate(power_.begin(), power_.end(), 0.0f) / static_cast<float>(bins_);
    const float floor =
        WEAK_BIN_FLOOR * mean + static_cast<float>(SILENT_POWER * 2.0 * double(block_));
    for (size_t k = 0; k < bins_; ++k) {
        float step = STEP / (power_[k] + floor);
        if (floored) {
            const float f = stationary_.floor()[k];
            step *= errorPower_[k] > f ? 1.0f - f / errorPower_[k] : 0.0f;
        }
        if (toned) {
            const float errorPower = std::norm(spectrum_[k]);
            const float tonePower = std::norm(toneSpectrum_[k]);
            step *= errorPower > tonePower ? 1.0f - tonePower / errorPower : 0.0f;
        }
        accRe_[k] = step * spectrum_[k].real();
        accIm_[k] = step * spectrum_[k].imag();
    }
    // The step is shared among the parts in proportion to what each already holds, with a
    // share for all alike: a room's echo sits in a few parts of the span (none before the
    // graph's delay), and the step spent on the empty ones would only slow the others down.
    double held = 0.0;
    for (size_t p = 0; p < partitions_; ++p) {
        share_[p] = std::sqrt(partEnergy(adapting_, p));
        held += share_[p];
    }
    const double alike = held > 0.0 ? EVEN_SHARE * held / double(partitions_) : 1.0;
    const double total = held + alike * double(partitions_);
    for (size_t p = 0; p < partitions_; ++p)
        share_[p] = (share_[p] + alike) / total;
    for (size_t p = 0; p < partitions_; ++p) {
        const auto share = static_cast<float>(share_[p]);
        const size_t at = slot(p + delay_);
        const float* xr = far_.re.data() + at * bins_;
        const float* xi = far_.im.data() + at * bins_;
        float* wr = adapting_.re.data() + p * bins_;
        float* wi = adapting_.im.data() + p * bins_;
        const float* er = accRe_.data();
        const float* ei = accIm_.data();
        // conj(X) * E
        for (size_t k = 0; k < bins_; ++k) {
            wr[k] += share * (xr[k] * er[k] + xi[k] * ei[k]);
            wi[k] += share * (xr[k] * ei[k] - xi[k] * er[k]);
        }
    }
    // The updates above let each part's taps wrap around its block; one part at a time is
    // brought back to a block of taps, which keeps the filter a true linear one at a fraction
    // of the transforms.
    const size_t p = constrainNext_;
    constrainNext_ = (constrainNext_ + 1) % partitions_;
    float* wr = adapting_.re.data() + p * bins_;
    float* wi = adapting_.im.data() + p * bins_;
    for (size_t k = 0; k < bins_; ++k)
        spectrum_[k] = {wr[k], wi[k]};
    fft_->inverse(spectrum_, time_);
    std::fill(time_.begin() + static_cast<ptrdiff_t>(block_), time_.end(), 0.0f);
    fft_->forward(time_, spectrum_);
    for (size_t k = 0; k < bins_; ++k) {
        wr[k] = spectrum_[k].real();
        wi[k] = spectrum_[k].imag();
    }
}

void EchoCanceller::followDelay() {
    std::vector<double>& held = share_;
    double fullest = 0.0;
    for (size_t p = 0; p < partitions_; ++p) {
        held[p] = partEnergy(kept_, p);
        fullest = std::max(fullest, held[p]);
    }
    if (!(fullest > 0.0)) return;
    size_t empty = 0;
    while (empty < partitions_ && held[empty] < ALIGN_EMPTY * fullest)
        ++empty;
    // Parts move by whole blocks, so every filter stays exact against the far blocks it sees.
    auto move = [&](Spectra& s, size_t from, size_t to) {
        std::copy_n(s.re.begin() + ptrdiff_t(from * bins_), bins_,
                    s.re.begin() + ptrdiff_t(to * bins_));
        std::copy_n(s.im.begin() + ptrdiff_t(from * bins_), bins_,
                    s.im.begin() + ptrdiff_t(to * bins_));
    };
    auto clear = [&](Spectra& s, size_t p) {
        std::fill_n(s.re.begin() + ptrdiff_t(p * bins_), bins_, 0.0f);
        std::fill_n(s.im.begin() + ptrdiff_t(p * bins_), bins_, 0.0f);
    };
    if (empty > ALIGN_MARGIN && delay_ < MAX_DELAY_BLOCKS) {
        const size_t by = std::min(empty - ALIGN_MARGIN, MAX_DELAY_BLOCKS - delay_);
        for (Spectra* s : {&kept_, &adapting_, &previous_}) {
            for (size_t p = 0; p + by < partitions_; ++p)
                move(*s, p + by, p);
            for (size_t p = partitions_ - by; p < partitions_; ++p)
                clear(*s, p);
        }
        delay_ += by;
    } else if (empty == 0 && delay_ > 0) {
        // The echo comes earlier than it did: the span moves back, losing the tail's end.
        const size_t by = std::min(ALIGN_MARGIN, delay_);
        for (Spectra* s : {&kept_, &adapting_, &previous_}) {
            for (size_t p = partitions_; p-- > by;)
                move(*s, p - by, p);
            for (size_t p = 0; p < by; ++p)
                clear(*s, p);
        }
        delay_ -= by;
    }
}

void EchoCanceller::followTail() {
    if (partitions_ + TAIL_STEP > maxPartitions_) return;
    std::vector<double>& held = share_;
    size_t fullest = 0;
    double total = 0.0;
    for (size_t p = 0; p < partitions_; ++p) {
        held[p] = partEnergy(kept_, p);
        total += held[p];
        if (held[p] > held[fullest]) fullest = p;
    }
    const size_t first = fullest + 2;
    const size_t last = std::min(partitions_, first + DECAY_PARTS);
    if (last < first + 3 || !(held[first] > TAIL_STARTS * held[fullest])) return;
    const auto level = [&](size_t p) { return 10.0 * std::log10(std::max(held[p], 1e-30)); };
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t p = first; p < last; ++p) {
        const double x = double(p - fullest);
        sx += x;
        sy += level(p);
        sxx += x * x;
        sxy += x * level(p);
    }
    const double n = double(last - first);
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);  // dB per part
    const double intercept = (sy - slope * sx) / n;
    double strayed = 0.0;
    for (size_t p = first; p < last; ++p) {
        const double off = level(p) - intercept - slope * double(p - fullest);
        strayed += off * off;
    }
    // A filter of a call that holds only a few tones spreads over the span in no such order.
    if (!(slope < 0.0) || !(std::sqrt(strayed / n) <= TAIL_FIT_DB)) return;
    // The parts past the span would hold the rest of that decay.
    const double ratio = std::pow(10.0, slope / 10.0);
    const double beyond =
        held[fullest] * std::pow(ratio, double(partitions_ - fullest)) / (1.0 - ratio);
    if (!(beyond > TAIL_LEFT * total)) return;
    for (Spectra* s : {&kept_, &adapting_, &previous_}) {
        std::fill(s->re.begin() + ptrdiff_t(partitions_ * bins_),
                  s->re.begin() + ptrdiff_t((partitions_ + TAIL_STEP) * bins_), 0.0f);
        std::fill(s->im.begin() + ptrdiff_t(partitions_ * bins_),
                  s->im.begin() + ptrdiff_t((partitions_ + TAIL_STEP) * bins_), 0.0f);
    }
    partitions_ += TAIL_STEP;
}

double EchoCanceller::partEnergy(const Spectra& filter, size_t p) const {
    const float* wr = filter.re.data() + p * bins_;
    const float* wi = filter.im.data() + p * bins_;
    double sum = 0.0;
    for (size_t k = 0; k < bins_; ++k)
        sum += double(wr[k]) * wr[k] + double(wi[k]) * wi[k];
    return sum;
}

void EchoCanceller::resetFilters() {
    for (Spectra* s : {&kept_, &adapting_}) {
        std::fill(s->re.begin(), s->re.end(), 0.0f);
        std::fill(s->im.begin(), s->im.end(), 0.0f);
    }
    keptError_ = 0.0;
    adaptingError_ = 0.0;
    nearError_ = 0.0;
    toneError_ = 0.0;
    holdBlocks_ = 0;
    learnt_ = false;
    harm_ = 0.0;
    localShare_ = 0.0;
    undoBlocks_ = 0;
    // A path that moved may come sooner than the old one, in a room of another length: the
    // whole span looks again, at its first length.
    delay_ = 0;
    partitions_ = basePartitions_;
    constrainNext_ = 0;
    alignCount_ = 0;
}

}  // namespace tern
