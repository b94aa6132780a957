// Both shares are exponentially smoothed counts of blocks.
#include "echo/divergence.h"

namespace tern {

bool DivergenceWatch::diverged(double keptError, double nearEnergy) {
    const double s = t_.harmSmoothing;
    harm_ = s * harm_ + (keptError > t_.louder * nearEnergy ? 1.0 - s : 0.0);
    return harm_ > t_.harmful;
}

bool DivergenceWatch::lockedUp(bool local, bool onsetOnly, bool learnt, bool removesEcho) {
    const double s = t_.localShareSmoothing;
    localShare_ = s * localShare_ + (local && !onsetOnly ? 1.0 - s : 0.0);
    // A filter that still removes a good share of the echo where the echo is heard alone is
    // trusted: only the local speaker talks that much then.
    if (learnt && localShare_ > t_.relearnShare && !removesEcho) {
        localShare_ = 0.0;
        return true;
    }
    return false;
}

bool DivergenceWatch::explains(double removed, double estimate) {
    removed_ = t_.explainSmoothing * removed_ + removed;
    estimated_ = t_.explainSmoothing * estimated_ + estimate;
    return explained();
}

}  // namespace tern
