// Each held step keeps a copy of the canceller as it began, which a step done again starts from.
#include "echo/look_ahead_canceller.h"

#include <algorithm>
#include <cassert>

namespace tern {

LookAheadCanceller::LookAheadCanceller(const EchoTuning& tuning)
    : t_(tuning.lookAhead), canceller_(std::make_unique<EchoCanceller>(tuning)) {}

// Runs one step through the shared canceller and advances its state, so steps must pass in call
// order. The copy in `step.start` is taken before `process`, since redo() needs the state from
// before this step's samples.
void LookAheadCanceller::run(Step& step) {
    // A step a second is copied and one let go: the one let go is written over, which keeps
    // the copy from allocating all its memory again.
    if (spare_) {
        *spare_ = *canceller_;
        step.start = std::move(spare_);
    } else {
        step.start = std::make_unique<EchoCanceller>(*canceller_);
    }
    // `process` works in place on `out`; `heard` stays as recorded so that the step can be run
    // again.
    step.out = step.heard;
    step.echoOnly.assign(step.heard.size(), 0);
    canceller_->process(step.far, step.out, step.echoOnly);
    step.removedEcho =
        canceller_->removesEcho() && std::any_of(step.echoOnly.begin(), step.echoOnly.end(),
                                                 [](char alone) { return alone != 0; });
}

// The whole of both spans may teach the filter, but only the first `count` samples become a step;
// the rest is heard ahead of its turn and is expected again in later calls.
void LookAheadCanceller::push(std::span<const float> farAhead, std::span<const float> nearAhead,
                              size_t count) {
    assert(farAhead.size() == nearAhead.size() && count <= nearAhead.size());
    if (canceller_->unsure()) canceller_->learnAhead(farAhead, nearAhead);
    Step& step = held_.emplace_back();
    step.far.assign(farAhead.begin(), farAhead.begin() + static_cast<ptrdiff_t>(count));
    step.heard.assign(nearAhead.begin(), nearAhead.begin() + static_cast<ptrdiff_t>(count));
    const size_t losses = canceller_->pathLosses();
    run(step);
    if (canceller_->pathLosses() != losses) redo(farAhead.subspan(count), nearAhead.subspan(count));
}

void LookAheadCanceller::redo(std::span<const float> farAfter, std::span<const float> nearAfter) {
    // The newest step is redone in any case, together with the unbroken run before it that removed
    // no echo. With four held steps whose first three have `removedEcho` true, false, false,
    // `from` goes 3, 2, 1 and stops there.
    size_t from = held_.size() - 1;
    while (from > 0 && !held_[from - 1].removedEcho)
        --from;
    // The path from the samples since then, and those ahead.
    std::vector<float> far;
    std::vector<float> near;
    for (size_t s = from; s < held_.size(); ++s) {
        far.insert(far.end(), held_[s].far.begin(), held_[s].far.end());
        near.insert(near.end(), held_[s].heard.begin(), held_[s].heard.end());
    }
    far.insert(far.end(), farAfter.begin(), farAfter.end());
    near.insert(near.end(), nearAfter.begin(), nearAfter.end());
    // If they do not teach it, the steps stay as they came out.
    auto fresh = std::make_unique<EchoCanceller>(*held_[from].start);
    fresh->forgetPath();
    if (!fresh->learnAhead(far, near)) return;
    // This canceller comes from the state at the start of step `from`, so every step from there on
    // must run again, in order, to bring it level with the newest samples before the next push().
    canceller_ = std::move(fresh);
    const size_t block = canceller_->frameSamples();
    for (size_t s = from; s < held_.size(); ++s) {
        Step& step = held_[s];
        const std::vector<float> before = step.out;
        const std::vector<char> beforeAlone = step.echoOnly;
        run(step);
        for (size_t at = 0; at < step.out.size(); at += block) {
            const auto first = static_cast<ptrdiff_t>(at);
            const auto last = static_cast<ptrdiff_t>(std::min(at + block, step.out.size()));
            // Block by block the quieter result stays, so relearning cannot make a held block
            // louder; on a tie the new one stays. The flags move with their samples.
            if (energy({before.data() + first, before.data() + last}) <
                energy({step.out.data() + first, step.out.data() + last})) {
                std::copy(before.begin() + first, before.begin() + last, step.out.begin() + first);
                std::copy(beforeAlone.begin() + first, beforeAlone.begin() + last,
                          step.echoOnly.begin() + first);
            }
        }
    }
}

// Works on a copy, so the canceller's state and the held steps stay as they were; `nearEnd` is
// overwritten with the result.
void LookAheadCanceller::preview(std::span<const float> farEnd, std::span<float> nearEnd,
                                 std::span<char> echoOnly) const {
    EchoCanceller copy(*canceller_);
    copy.process(farEnd, nearEnd, echoOnly);
    if (!copy.removesEcho()) std::fill(echoOnly.begin(), echoOnly.end(), 0);
}

void LookAheadCanceller::pull(std::vector<float>& out, std::vector<char>& echoOnly, bool all) {
    // Without `all`, the newest `heldSteps` stay open to redo(): with 8 to hold and 10 held, the
    // two oldest go out.
    while (!held_.empty() && (all || held_.size() > t_.heldSteps)) {
        const Step& step = held_.front();
        out.insert(out.end(), step.out.begin(), step.out.end());
        if (step.removedEcho) {
            echoOnly.insert(echoOnly.end(), step.echoOnly.begin(), step.echoOnly.end());
        } else {
            // Zeros rather than nothing, so that `echoOnly` grows by as much as `out`.
            echoOnly.insert(echoOnly.end(), step.echoOnly.size(), 0);
        }
        spare_ = std::move(held_.front().start);
        held_.pop_front();
    }
}

}  // namespace tern
