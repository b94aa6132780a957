// Runs at the cut on the thread that finishes segments, reading both spools in frames, so a
// segment is never in memory whole and no capture thread ever waits for it.
#include "stream/echo_removal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/constants.h"
#include "stream/levels.h"
#include "stream/spool.h"

namespace tern {

namespace {

// A take's samples in order: its spool, then those held in memory.
class TakeReader {
  public:
    explicit TakeReader(const Take& take) : take_(take) {
        if (take.spooled > 0) spool_.emplace(take.spool, take.spooled);
    }

    // Fills `out` as far as the take goes and zeroes the rest.
    void read(std::span<float> out) {
        size_t at = 0;
        while (at < out.size() && spool_) {
            const size_t n = spool_->read(out.subspan(at));
            if (n == 0) spool_.reset();
            at += n;
        }
        const size_t held = std::min(out.size() - at, take_.held.size() - heldAt_);
        std::copy_n(take_.held.begin() + static_cast<ptrdiff_t>(heldAt_), held,
                    out.begin() + static_cast<ptrdiff_t>(at));
        heldAt_ += held;
        std::fill(out.begin() + static_cast<ptrdiff_t>(at + held), out.end(), 0.0f);
    }

    // Skips `count` samples.
    void skip(uint64_t count) {
        std::vector<float> scrap(4096);
        while (count > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(count, scrap.size()));
            read(std::span<float>(scrap.data(), n));
            count -= n;
        }
    }

    // Up to `count` of the samples left, in order.
    std::vector<float> rest(uint64_t count) {
        std::vector<float> out(static_cast<size_t>(count));
        read(out);
        return out;
    }

  private:
    const Take& take_;
    std::optional<SpoolReader> spool_;
    size_t heldAt_ = 0;
};

// Whether any sample of the take is not zero: a tap that delivered only silence (a global tap
// while nothing plays) is no call audio.
bool anySound(const Take& take) {
    TakeReader in(take);
    std::vector<float> chunk(4096);
    for (uint64_t left = take.sampleCount(); left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        in.read(std::span<float>(chunk.data(), n));
        if (std::any_of(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n),
                        [](float s) { return s != 0.0f; })) {
            return true;
        }
        left -= n;
    }
    return false;
}

// Offset in samples of a signal that starts at `startMs` from one that starts at `originMs`.
int64_t samplesFrom(double originMs, double startMs) {
    return static_cast<int64_t>(roundHalfAway((startMs - originMs) * OUT_RATE / 1000.0));
}

}  // namespace

Take EchoRemoval::remove(const Take& mic, const Take& call) {
    const bool callPlayed = call.start && call.sampleCount() > 0 && anySound(call);
    // A cut in which the call fell silent (a pause just before the stop, say) still holds the
    // echo of what it played before, which the canceller and the carried samples know.
    const bool echoLingers =
        canceller_.echoLingers() ||
        std::any_of(carried_.begin(), carried_.end(), [](float v) { return v != 0.0f; });
    if (mic.echoCancelled || !mic.start || mic.sampleCount() == 0 ||
        (!callPlayed && !echoLingers)) {
        // The reference's timeline breaks here.
        carried_.clear();
        carriedAtMs_.reset();
        return mic;
    }
    if (mic.spool.empty()) throw std::runtime_error("the microphone segment has no spool");
    // A call without samples in this cut starts, as far as the reference goes, at its end.
    const double callStartMs =
        call.start && call.sampleCount() > 0
            ? *call.start
            : *mic.start + 1000.0 * static_cast<double>(mic.sampleCount()) / OUT_RATE;

    // Call sample j plays at callStart + j / rate, microphone sample i is heard at
    // micStart + i / rate: the call sample beside microphone sample i is i - lead. Before the
    // call's first sample, the samples carried from the cut before stand in, where they reach.
    const int64_t lead = samplesFrom(*mic.start, callStartMs);
    const int64_t carriedLead = carriedAtMs_ ? samplesFrom(*mic.start, *carriedAtMs_) : 0;
    TakeReader micIn(mic);
    TakeReader callIn(call);
    if (lead < 0) callIn.skip(static_cast<uint64_t>(-lead));

    SpoolHeader header;
    header.stream = "mic";
    header.index = mic.index;
    header.period = mic.period;
    header.startMs = *mic.start;
    header.gapMs = mic.gapMs;
    header.blocked = mic.blocked;
    header.echoCancelled = true;
    SpoolReplacement out(mic.spool, header);

    // A step at a time, with the samples of the next few seconds at hand: while the canceller
    // does not know the echo (the recording's start, the laptop moved) it learns from them
    // first. A segment is never in memory whole.
    const size_t step = canceller_.stepSamples();
    const size_t ahead = canceller_.aheadSamples();
    std::vector<float> nearBuf(ahead);
    std::vector<float> farBuf(ahead);
    std::vector<float> finished;
    std::vector<char> finishedAlone;
    // Steps a failed cut left held are no part of this one.
    canceller_.dropHeld();
    size_t held = 0;
    LevelAccumulator levels;
    LevelAccumulator speaker;
    const auto total = static_cast<int64_t>(mic.sampleCount());
    int64_t read = 0;
    for (int64_t done = 0; done < total;) {
        const auto more = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(ahead - held), total - read));
        const std::span<float> nearMore(nearBuf.data() + held, more);
        const std::span<float> farMore(farBuf.data() + held, more);
        micIn.read(nearMore);
        // Before the call's start: the carried samples, or silence.
        const auto before =
            static_cast<size_t>(std::clamp<int64_t>(lead - read, 0, static_cast<int64_t>(more)));
        for (size_t i = 0; i < before; ++i) {
            const int64_t at = read + static_cast<int64_t>(i) - carriedLead;
            farMore[i] = at >= 0 && at < static_cast<int64_t>(carried_.size())
                             ? carried_[static_cast<size_t>(at)]
                             : 0.0f;
        }
        callIn.read(farMore.subspan(before));
        held += more;
        read += static_cast<int64_t>(more);

        // The segment's last samples may not fill a block; the canceller carries them on to
        // the next cut's, so its timeline has no seam. Its last steps are final only at the
        // segment's end.
        const size_t n = std::min(step, held);
        canceller_.push(std::span<const float>(farBuf.data(), held),
                        std::span<const float>(nearBuf.data(), held), n);
        finished.clear();
        finishedAlone.clear();
        canceller_.pull(finished, finishedAlone, done + static_cast<int64_t>(n) >= total);
        levels.add(finished);
        speaker.add(finished, finishedAlone);
        out.append(finished);
        std::copy(nearBuf.begin() + static_cast<ptrdiff_t>(n),
                  nearBuf.begin() + static_cast<ptrdiff_t>(held), nearBuf.begin());
        std::copy(farBuf.begin() + static_cast<ptrdiff_t>(n),
                  farBuf.begin() + static_cast<ptrdiff_t>(held), farBuf.begin());
        held -= n;
        done += static_cast<int64_t>(n);
    }
    out.commit();

    // What the call holds after the microphone's end begins the next cut's reference.
    const auto used = static_cast<uint64_t>(
        std::clamp<int64_t>(total - lead, 0, static_cast<int64_t>(call.sampleCount())));
    const auto maxCarry = static_cast<uint64_t>(MAX_CARRY_MS * OUT_RATE / 1000.0);
    carried_ = callIn.rest(std::min(call.sampleCount() - used, maxCarry));
    carriedAtMs_ = callStartMs + 1000.0 * static_cast<double>(used) / OUT_RATE;

    Take result = mic;
    result.spooled = total;
    result.held.clear();
    result.echoCancelled = true;
    result.levels = levels.result();
    result.speakerLevels = speaker.result();
    return result;
}

}  // namespace tern
