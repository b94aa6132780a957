// Until the filter has learnt the echo's level, the call's own level is the most echo there can
// be: no room gives back more than was played.
#include "echo/double_talk.h"

#include <algorithm>

namespace tern {

bool DoubleTalkDetector::localSpeaks(const DoubleTalkBlock& b) {
    const double expected = b.learnt ? b.keptEcho + b.missed : b.farRecent;
    const bool echoAlike = b.learnt && b.likeness >= t_.echoLikeness;
    onsetOnly_ = false;
    if (b.near > t_.localOverEcho * expected && !echoAlike) {
        holdBlocks_ = t_.holdBlocks;
        return true;
    }
    if (holdBlocks_ > 0) {
        --holdBlocks_;
        return true;
    }
    // Words that start within the block show in one of its quarters first, beside an echo
    // that may be loud. Judged so, a block is kept from learning, but neither holds learning
    // back after it nor says the filter lost the path: a path that moved shows the same.
    constexpr size_t quarters = DoubleTalkBlock::QUARTERS;
    if (b.learnt && !b.floorMatters && !echoAlike) {
        for (size_t q = 0; q < quarters; ++q) {
            const double echo =
                std::max(b.echoQuarter[q] + b.missed / quarters, expected / (quarters * quarters));
            onsetOnly_ = onsetOnly_ || b.nearQuarter[q] > t_.localOverEcho * echo;
        }
    }
    return onsetOnly_;
}

}  // namespace tern
