// A stream's samples as the parent hears them live: "audio" events of 16-bit little-endian
// mono at 24 kHz, at most LIVE_AUDIO_MAX_MS each, in order, dropped rather than waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tern {

class LiveAudio {
  public:
    // Puts one event out: the samples, where the first sits on the recorder's clock, and the
    // audio dropped since the last event that went out. False when it was dropped.
    using Send = std::function<bool(std::span<const int16_t> pcm, double atMs, int64_t droppedMs)>;

    // Without `send`, the events go to standard output as "audio" events of `stream`.
    explicit LiveAudio(std::string stream, Send send = nullptr);

    // Samples whose first one sits at `atMs`. Pending samples that they do not continue go out
    // first, so an event never spans a hole; a full event goes out at once.
    void add(std::span<const float> samples, double atMs);
    // Sends the pending samples: all of them, or with `all` false only when they make half an
    // event or more. The writer calls it after each drain of its hand-off ring, so events run
    // close to the longest without any sample waiting for more than the next drain or two.
    void flush(bool all = true);

  private:
    const std::string stream_;
    const Send send_;
    std::vector<int16_t> pending_;
    double pendingAtMs_ = 0.0;
    double droppedMs_ = 0.0;  // dropped since the last event that went out
};

}  // namespace tern
