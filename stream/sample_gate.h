// Which samples a writer takes in, by their time: the seal of a stop and the gate of a pause,
// narrowed from any thread without waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <span>

namespace tern {

// A sample is taken in when its time is at or before both `sealMs` (the stop: for good) and
// `closedFromMs` (a pause), and at or after `openFromMs`. A pause sets `closedFromMs`; its cut
// shuts the gate (`openFromMs` to infinity); a resume sets `openFromMs` and then reopens
// `closedFromMs`, so no reader ever sees a wider gate than either state allows. Read by the
// capture thread before a hand-off and by the writer's queue as it drains.
class SampleGate {
  public:
    // How many of `count` samples, the last of which ends at `atMs`, fall before the gate opens
    // (`head`) and after it closes (`tail`).
    struct Outside {
        size_t head = 0;
        size_t tail = 0;
    };
    Outside outside(size_t count, double atMs) const;
    // The part of `in`, whose last sample ends at `atMs`, that the gate lets in; `atMs` becomes
    // the end of what is kept.
    std::span<const float> inGate(std::span<const float> in, double& atMs) const;
    // A span from `startMs` to `endMs` lies wholly outside the gate.
    bool shutsOut(double startMs, double endMs) const;

    // Any thread. Only ever earlier: a second seal cannot let samples back in.
    void seal(double atMs);
    // Any thread: closed from `atMs` on, until `reopen`.
    void pause(double atMs);
    // Nothing at all is let in, late samples timed before the pause included, until `reopen`.
    void shut();
    // Samples timed from `atMs` on are let in again, none timed before it; a seal still holds.
    void reopen(double atMs);

  private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    std::atomic<double> sealMs_{kInf};
    std::atomic<double> closedFromMs_{kInf};
    std::atomic<double> openFromMs_{-kInf};
};

}  // namespace tern
