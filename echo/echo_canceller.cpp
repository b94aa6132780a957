// The canceller's blocks, block by block: the far end joins the filter's history; where no echo
// can be heard the near end's floor is measured; elsewhere both filters estimate the echo, the
// detector and the divergence watch judge the block, the pair chooses, and the learning copy
// steps where the echo is heard alone.
#include "echo/echo_canceller.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include "echo/loudspeaker.h"
#include "echo/span_placement.h"

namespace tern {

EchoCanceller::EchoCanceller(const EchoTuning& tuning)
    : t_(tuning),
      filter_(tuning.filter, tuning.span),
      pair_(filter_.zeroTaps(), tuning.pair),
      doubleTalk_(tuning.doubleTalk),
      divergence_(tuning.divergence),
      echoReturn_(tuning.echoReturn),
      near_(tuning.filter.blockSamples, tuning),
      delayEstimator_(tuning.filter.blockSamples, tuning.delay),
      farEnergies_(tuning.span.maxDelayBlocks + 1, 0.0),
      quietBlocks_(tuning.filter.partitions + 1) {
    const size_t block = filter_.blockSamples();
    keptOut_.assign(block, 0.0f);
    adaptingOut_.assign(block, 0.0f);
    previousOut_.assign(block, 0.0f);
    pendingFar_.assign(block, 0.0f);
    pendingNear_.assign(block, 0.0f);
    partial_.re.assign(filter_.bins(), 0.0f);
    partial_.im.assign(filter_.bins(), 0.0f);
}

bool EchoCanceller::clipped(std::span<const float> x) const {
    const float limit = t_.loudspeaker.clipped;
    return std::any_of(x.begin(), x.end(), [limit](float v) { return std::fabs(v) >= limit; });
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
        if (!probe.learnt || pass + 1 == t_.lookAhead.passes) return probe;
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
    const bool judgeable = near_.floorKnown();
    Probe linear = probeAhead(farEnd, nearEnd, drive_);
    // What the copy heard of the room holds for these samples too, learnt or not: their start
    // is judged beside the floor and the tones the seconds ahead show.
    hearRoomFrom(*linear.copy);
    // A copy that set out not knowing the floor beside steady tones could not tell what it
    // removed: once more, knowing it.
    if (!linear.learnt && !judgeable && near_.floorKnown() && near_.toneCount() > 0)
        linear = probeAhead(farEnd, nearEnd, drive_);
    // A linear filter that already removes most of the echo leaves nothing for a drive to
    // explain: the trials, most of the cost of learning ahead, are spared.
    const bool linearEnough =
        linear.learnt &&
        linear.copy->best_->left() < std::pow(10.0, -t_.loudspeaker.linearEnoughDb / 10.0);
    std::unique_ptr<EchoCanceller> best = linear.learnt ? std::move(linear.copy) : nullptr;
    // Until the echo is first learnt, loudspeakers driven into their limit are tried too (a
    // few times at most, for the cost): the one whose echo a filter learns clearly best is
    // taken, and kept from then on.
    const DriveTrial trial{driveChosen_, driveTrials_,      linearEnough,
                           judgeable,    near_.toneCount(), near_.noiseMatters()};
    if (triesDrives(trial, t_.loudspeaker)) {
        ++driveTrials_;
        const auto left = [](const EchoCanceller& c) { return c.best_->left(); };
        std::unique_ptr<EchoCanceller> driven;
        for (const float drive : t_.loudspeaker.drives) {
            Probe probe = probeAhead(farEnd, nearEnd, drive);
            if (probe.learnt && (!driven || left(*probe.copy) < left(*driven)))
                driven = std::move(probe.copy);
        }
        if (driven && (!best || left(*driven) * t_.loudspeaker.clearlyBetter < left(*best)))
            best = std::move(driven);
    }
    if (!best) {
        // Samples that taught a copy nothing would teach it nothing the next second either:
        // the cost stays bounded while no echo can be learnt (a steady local sound, a local
        // speaker who never pauses, a microphone that hears none). Until an echo was first
        // learnt, after graceTries tries in vain while the call played, each one more doubles
        // the wait, up to maxDoublings times; a call that did not play taught nothing either
        // way, and an echo once learnt (the laptop moved since) is sought at once.
        const bool played = energy(farEnd) > t_.filter.silentPower * double(farEnd.size());
        if (played && !driveChosen_) ++vainTries_;
        const size_t grace = t_.lookAhead.graceTries;
        const size_t doublings = std::min(vainTries_ > grace ? vainTries_ - grace : size_t{0},
                                          t_.lookAhead.maxDoublings);
        aheadWait_ = (farEnd.size() / filter_.blockSamples()) << doublings;
        return false;
    }
    vainTries_ = 0;
    driveChosen_ = true;
    drive_ = best->drive_;
    adoptLearning(*best);
    return true;
}

void EchoCanceller::adoptLearning(const EchoCanceller& probe) {
    // The filter at its best and how well it did then; the far end's history stays this
    // one's own.
    assert(probe.best_);
    const Learnt& best = *probe.best_;
    pair_.adopt(best.kept, best.errors);
    filter_.place(best.delay, best.partitions);
    divergence_.reset();
    alignCount_ = 0;
}

void EchoCanceller::process(std::span<const float> farEnd, std::span<float> nearEnd,
                            std::span<char> echoOnly) {
    assert(farEnd.size() == nearEnd.size());
    assert(echoOnly.empty() || echoOnly.size() == nearEnd.size());
    const size_t block = filter_.blockSamples();
    for (size_t at = 0; at < farEnd.size();) {
        const size_t take = std::min(block - pending_, farEnd.size() - at);
        const auto from = static_cast<ptrdiff_t>(at);
        const auto to = static_cast<ptrdiff_t>(at + take);
        const auto first = static_cast<ptrdiff_t>(pending_);
        std::transform(farEnd.begin() + from, farEnd.begin() + to, pendingFar_.begin() + first,
                       [this](float v) { return shaped(v); });
        std::copy(nearEnd.begin() + from, nearEnd.begin() + to, pendingNear_.begin() + first);
        pending_ += take;
        const auto last = static_cast<ptrdiff_t>(pending_);
        if (pending_ == block) {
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

void EchoCanceller::processPartial(size_t count, std::span<float> out) {
    const std::span<const float> far(pendingFar_.data(), count);
    const std::span<const float> near(pendingNear_.data(), count);
    std::copy(near.begin(), near.end(), out.begin());
    const double farEnergy = energy(far);
    const bool playing = farEnergy > t_.filter.silentPower * static_cast<double>(count);
    // Not a number, or nothing the filter covers has played: the samples pass as heard.
    if (!std::isfinite(farEnergy) ||
        (!playing && quietBlocks_ >= filter_.partitions() + filter_.delay())) {
        return;
    }
    filter_.partialFar(far, partial_);
    filter_.estimate(pair_.kept(), keptOut_, &partial_);
    for (size_t i = 0; i < count; ++i)
        keptOut_[i] = near[i] - keptOut_[i];
    // Whoever talks, a result much louder than heard holds an echo the filter made up.
    const double left = energy(std::span<const float>(keptOut_.data(), count));
    if (std::isfinite(left) && divergence_.explained() &&
        !divergence_.madeUp(left, energy(near), true))
        std::copy_n(keptOut_.begin(), count, out.begin());
}

void EchoCanceller::processBlock(std::span<const float> farEnd, std::span<float> nearEnd) {
    const size_t block = filter_.blockSamples();
    // Whether the call was silent for the whole span before this block: a steady tone heard
    // then is the room's, no echo.
    const bool callSilent = quietBlocks_ > filter_.partitions() + filter_.delay() + 1;
    if (aheadWait_ > 0) --aheadWait_;
    echoOnly_ = false;
    const double farEnergy = energy(farEnd);
    const bool farFinite = std::isfinite(farEnergy);

    // A block that is not a number counts as silence, so the history stays usable.
    filter_.pushFar(farFinite ? farEnd : std::span<const float>());
    delayEstimator_.add(farFinite ? farEnd : std::span<const float>(), nearEnd);
    farNewest_ = (farNewest_ + farEnergies_.size() - 1) % farEnergies_.size();
    farEnergies_[farNewest_] = farFinite ? farEnergy : 0.0;
    if (!pair_.learnt()) placeByDelay();
    const bool playing =
        farFinite && farEnergy > t_.filter.silentPower * static_cast<double>(block);
    quietBlocks_ = playing ? 0 : quietBlocks_ + 1;
    RealFft& fft = filter_.transform();
    // Nothing the filter covers has played: no echo can be in this block, and what the
    // microphone holds beside the local speaker is its floor.
    if (quietBlocks_ > filter_.partitions() + filter_.delay()) {
        near_.hearWithoutEcho(nearEnd, callSilent, filter_.farPower(),
                              static_cast<float>(echoReturn_.reach()), fft);
        return;
    }

    filter_.followFarPower();
    // The echo lingers for the filter's span after what the span's first part sees of the call
    // falls silent.
    const float keep = 1.0f - 1.0f / static_cast<float>(filter_.partitions());
    farRecent_ = std::max(farEnergyAt(filter_.delay()), keep * farRecent_);

    filter_.estimate(pair_.kept(), keptOut_);
    filter_.estimate(pair_.adapting(), adaptingOut_);
    DoubleTalkBlock talk;
    // Every sum below runs in order, as energy() and std::inner_product sum, but side by side in
    // one pass: none waits for the addition before it in another.
    double keptEcho = 0.0, adaptingEcho = 0.0, nearEnergy = 0.0, alike = 0.0;
    const auto add = [&](size_t i) {
        const float k = keptOut_[i], a = adaptingOut_[i], n = nearEnd[i];
        keptEcho += k * k;
        adaptingEcho += a * a;
        nearEnergy += n * n;
        alike += k * n;
    };
    // The local speaker's first words fill only part of a block, beside an echo that may be
    // loud: each quarter is weighed too.
    const size_t quarter = block / DoubleTalkBlock::QUARTERS;
    for (size_t q = 0; q < DoubleTalkBlock::QUARTERS; ++q) {
        double nearQuarter = 0.0, echoQuarter = 0.0;
        for (size_t i = q * quarter; i < (q + 1) * quarter; ++i) {
            nearQuarter += nearEnd[i] * nearEnd[i];
            echoQuarter += keptOut_[i] * keptOut_[i];
            add(i);
        }
        talk.nearQuarter[q] = nearQuarter;
        talk.echoQuarter[q] = echoQuarter;
    }
    for (size_t i = DoubleTalkBlock::QUARTERS * quarter; i < block; ++i)
        add(i);
    talk.keptEcho = keptEcho;
    talk.likeness =
        alike > 0.0 && talk.keptEcho > 0.0 ? alike * alike / (talk.keptEcho * nearEnergy) : 0.0;
    double keptError = 0.0, adaptingError = 0.0;
    for (size_t i = 0; i < block; ++i) {
        keptOut_[i] = nearEnd[i] - keptOut_[i];
        adaptingOut_[i] = nearEnd[i] - adaptingOut_[i];
        keptError += keptOut_[i] * keptOut_[i];
        adaptingError += adaptingOut_[i] * adaptingOut_[i];
    }
    // Once the filter knows the echo, what it leaves holds the tones with less of it beside them.
    near_.followTones(keptOut_, callSilent, filter_.farPower(),
                      static_cast<float>(echoReturn_.reach()), fft);
    // A floor that makes up a good share of what the microphone hears beside the echo (a hum,
    // a fan), or steady tones, would be most of every error: the decisions then judge what
    // lies beyond them.
    near_.weigh(nearEnergy);
    // While the filter the last take-over replaced may come back, its error is followed too.
    double previousBlockError = 0.0;
    if (pair_.undoPending()) {
        filter_.estimate(pair_.previous(), previousOut_);
        for (size_t i = 0; i < block; ++i)
            previousOut_[i] = nearEnd[i] - previousOut_[i];
        previousBlockError = near_.judged(previousOut_, fft);
        if (!std::isfinite(previousBlockError)) pair_.dropUndo();
    }
    if (!std::isfinite(keptError) || !std::isfinite(adaptingError) || !std::isfinite(nearEnergy)) {
        resetFilters();
        return;
    }
    const double nearJudged = near_.judged(nearEnd, fft);
    const double keptJudged = near_.judged(keptOut_, fft);
    const double adaptingJudged = near_.judged(adaptingOut_, fft);
    const double toneJudged = near_.floorMatters() ? 0.0 : near_.toneEnergy();
    // A kept filter whose result is louder than the microphone in most blocks the call could be
    // heard in holds something that is not the path (the local speaker, learnt before the
    // detector knew the echo's level, or a path that has since moved): both copies start again
    // from nothing, and the microphone passes as heard meanwhile.
    if (divergence_.diverged(keptError, nearEnergy)) {
        ++pathLosses_;
        resetFilters();
        return;
    }
    talk.near = nearJudged;
    talk.farRecent = farRecent_;
    talk.missed = (1.0 - t_.pair.errorSmoothing) * pair_.errors().kept;
    talk.learnt = pair_.learnt();
    talk.floorMatters = near_.floorMatters();
    const bool local = doubleTalk_.localSpeaks(talk);
    echoOnly_ = !local;
    // A kept filter that has lost the path (or learnt it wrongly) expects too little echo, so
    // the detector takes every block for the local speaker and the filter never learns again.
    // Nobody talks over the whole of a call's words for seconds on end: when the detector has
    // said so, it goes back to judging by the call's own level until the filter learns again.
    if (nearJudged > t_.filter.silentPower * static_cast<double>(block) &&
        divergence_.lockedUp(local, doubleTalk_.onsetOnly(), pair_.learnt(), pair_.removesEcho())) {
        pair_.unlearn();
    }
    // Only while the call's echo alone is heard do the errors say which copy knows it better.
    if (!local)
        pair_.hearEchoAlone(keptJudged, adaptingJudged, nearJudged, toneJudged, keptError,
                            adaptingError);

    // A kept filter that leaves more than the microphone heard where the echo is heard alone,
    // and a learning copy no better, have lost the path (the laptop moved): learning starts
    // again from nothing, which is nearer the new path than the old one is, and judges by the
    // call's own level meanwhile. The block passes as heard.
    if (!local && pair_.lostPath()) {
        ++pathLosses_;
        resetFilters();
        if (!clipped(farEnd) && !clipped(nearEnd)) adapt(nearEnd);
        return;
    }
    const bool tookOver = pair_.choose(local, previousBlockError);
    // What the path gives back of the call, against the call's level as farRecent_ follows
    // it; and, known from the first block, what the microphone holds: no echo holds more.
    if (pair_.learnt() && !local && pair_.removesEcho() && std::isfinite(talk.keptEcho))
        echoReturn_.addEcho(talk.keptEcho, farRecent_);
    if (std::isfinite(nearEnergy)) echoReturn_.addMicrophone(nearEnergy, farRecent_);
    if (probing_ && pair_.learnt() && pair_.removesEcho() &&
        (!best_ || pair_.errors().kept < best_->left() * pair_.errors().near)) {
        if (best_) {
            best_->kept = pair_.kept();
        } else {
            best_.emplace(Learnt{pair_.kept(), 0, 0, {}});
        }
        best_->delay = filter_.delay();
        best_->partitions = filter_.partitions();
        best_->errors = pair_.errors();
    }
    if (pair_.learnt() && ++alignCount_ >= t_.span.alignEvery) {
        alignCount_ = 0;
        if (pair_.removesEcho()) placeSpan();
    }
    // Where the echo is heard alone, a result louder than the microphone holds an echo the
    // filter made up (the path moved away from it): the block passes as heard instead. So does
    // one whose filter has not been explaining what the microphone hears: where no echo
    // reaches it, nothing of the call is written into it.
    const std::vector<float>& out = tookOver ? adaptingOut_ : keptOut_;
    const double left = tookOver ? adaptingError : keptError;
    // Judged where the echo is heard alone: beside the local voice, what an estimate removes
    // is mostly chance, and a filter that removes the echo where it is heard alone is trusted.
    const bool explains = (local ? divergence_.explained()
                                 : divergence_.explains(nearEnergy - left,
                                                        tookOver ? adaptingEcho : talk.keptEcho)) ||
                          (pair_.learnt() && pair_.removesEcho());
    if (explains && !divergence_.madeUp(left, nearEnergy, local))
        std::copy(out.begin(), out.end(), nearEnd.begin());
    // The echo's tail after the call falls silent teaches the filter the path's length; a
    // clipped block would teach it a path that is not there.
    if (!local && !clipped(farEnd) && !clipped(nearEnd)) adapt(adaptingOut_);
}

void EchoCanceller::adapt(std::span<const float> heardError) {
    // With the floor judged by, the steady tones leave the error the filter learns from;
    // otherwise each bin's step leaves out their share.
    const bool toned = near_.toneCount() > 0 && !near_.floorMatters();
    const std::span<const float> error =
        near_.floorMatters() ? near_.lessTones(heardError) : heardError;
    const std::span<const float> share =
        near_.noiseShare(error, pair_.learnt(), filter_.transform());
    filter_.adapt(pair_.adapting(), error, share, toned ? near_.tones() : std::span<const float>(),
                  near_.floorOfError(), static_cast<float>(echoReturn_.reach()));
}

void EchoCanceller::placeSpan() {
    FilterTaps* all[] = {&pair_.kept(), &pair_.adapting(), &pair_.previous()};
    const SpanMove move =
        tern::placeSpan(filter_.partEnergies(pair_.kept()), filter_.delay(), t_.span);
    if (move.on > 0) filter_.moveOn(move.on, all);
    if (move.back > 0) filter_.moveBack(move.back, all);
    if (tailGoesOn(filter_.partEnergies(pair_.kept()), filter_.maxPartitions(), t_.span))
        filter_.grow(t_.span.tailStep, all);
}

double EchoCanceller::farEnergyAt(size_t age) const {
    if (age >= farEnergies_.size()) return 0.0;
    return farEnergies_[(farNewest_ + age) % farEnergies_.size()];
}

void EchoCanceller::placeByDelay() {
    const std::optional<size_t> heard = delayEstimator_.delayBlocks();
    if (!heard) return;
    const size_t at = filter_.delay();
    const EchoTuning::Delay& d = t_.delay;
    if (*heard >= at + d.earliestPart && *heard <= at + d.latestPart) return;
    const size_t want =
        std::min(*heard > d.earliestPart ? *heard - d.earliestPart : 0, t_.span.maxDelayBlocks);
    FilterTaps* all[] = {&pair_.kept(), &pair_.adapting(), &pair_.previous()};
    if (want > at) filter_.moveOn(want - at, all);
    if (want < at) filter_.moveBack(at - want, all);
}

void EchoCanceller::resetFilters() {
    pair_.reset();
    doubleTalk_.reset();
    divergence_.reset();
    // A path that moved may come sooner than the old one, in a room of another length: the
    // whole span looks again, at its first length.
    filter_.resetSpan();
    alignCount_ = 0;
}

}  // namespace tern
