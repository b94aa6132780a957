// The echo-return bound: the most of the call's power its echo can hold at the microphone. A
// steady tone louder than any echo of the call could be is the room's. It is a few times the
// share of the call the microphone holds, or, once a path was learnt, the share it gives back,
// and never more than the call's own; a microphone set low holds far less than the call. The
// path's share outlasts a lost path: the microphone's and the loudspeaker's levels stay when
// the laptop moves.
#pragma once

#include <algorithm>

#include "echo/echo_tuning.h"

namespace tern {

// Not thread-safe: one caller at a time.
class EchoReturnBound {
  public:
    explicit EchoReturnBound(const EchoTuning::EchoReturn& tuning) : t_(tuning) {}

    // A block a learnt filter removed the echo in: its estimate's energy beside the call's.
    void addEcho(double echoEnergy, double callEnergy) { echo_.add(echoEnergy, callEnergy, t_); }
    // Any block the call played in: the microphone's energy beside the call's.
    void addMicrophone(double micEnergy, double callEnergy) { mic_.add(micEnergy, callEnergy, t_); }
    // The bound, as a share of the call's power (at most 1).
    double reach() const;

  private:
    // A share of the call's energy, `part` of `whole`, smoothed over about four seconds.
    struct Share {
        double part = 0.0;
        double whole = 0.0;
        void add(double partEnergy, double wholeEnergy, const EchoTuning::EchoReturn& t) {
            part = t.smoothing * part + partEnergy;
            whole = t.smoothing * whole + wholeEnergy;
        }
    };

    EchoTuning::EchoReturn t_;
    Share echo_;
    Share mic_;
};

inline double EchoReturnBound::reach() const {
    double share = 1.0;
    for (const Share& s : {echo_, mic_}) {
        if (s.whole > 0.0) share = std::min(share, s.part / s.whole);
    }
    return std::min(1.0, t_.reach * share);
}

}  // namespace tern
