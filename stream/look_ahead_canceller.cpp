// A copy of the canceller at each step's start is what a step done again starts from.
#include "stream/look_ahead_canceller.h"

#include <algorithm>
#include <cassert>

namespace tern {

LookAheadCanceller::LookAheadCanceller() : canceller_(std::make_unique<EchoCanceller>()) {}

void LookAheadCanceller::step(std::span<const float> farAhead, std::span<float> nearAhead,
                              size_t count, std::span<char> echoOnly) {
    assert(farAhead.size() == nearAhead.size() && count <= nearAhead.size());
    assert(echoOnly.empty() || echoOnly.size() == count);
    if (canceller_->unsure()) canceller_->learnAhead(farAhead, nearAhead);
    auto start = std::make_unique<EchoCanceller>(*canceller_);
    heard_.assign(nearAhead.begin(), nearAhead.begin() + static_cast<ptrdiff_t>(count));
    const size_t losses = canceller_->pathLosses();
    canceller_->process(farAhead.first(count), nearAhead.first(count), echoOnly);
    if (canceller_->pathLosses() == losses) return;
    // The path was lost within the step: from its start, learnt again from the samples ahead.
    // If they do not teach it, the step stays as it came out.
    const auto first = nearAhead.begin();
    const auto end = first + static_cast<ptrdiff_t>(count);
    done_.assign(first, end);
    std::copy(heard_.begin(), heard_.end(), first);
    start->forgetPath();
    if (!start->learnAhead(farAhead, nearAhead)) {
        std::copy(done_.begin(), done_.end(), first);
        return;
    }
    start->process(farAhead.first(count), nearAhead.first(count), echoOnly);
    canceller_ = std::move(start);
}

}  // namespace tern
