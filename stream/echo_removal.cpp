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
        heldMic_.clear();
        heldMicAtMs_.reset();
        return mic;
    }
    if (mic.spool.empty()) throw std::runtime_error("the microphone segment has no spool");
    // A call without samples in this cut starts, as far as the reference goes, at its end.
    const bool callSamples = call.start && call.sampleCount() > 0;
    const double callStartMs =
        callSamples ? *call.start
                    : *mic.start + 1000.0 * static_cast<double>(mic.sampleCount()) / OUT_RATE;

    // The microphone's samples held from the cut before come first, where this segment goes
    // on from them; after a hole between the two they are no part of its timeline.
    if (heldMicAtMs_ &&
        std::abs(*heldMicAtMs_ + 1000.0 * static_cast<double>(heldMic_.size()) / OUT_RATE -
                 *mic.start) > SEAM_MS) {
        heldMic_.clear();
    }
    const auto held = static_cast<int64_t>(heldMic_.size());
    const auto total = static_cast<int64_t>(mic.sampleCount());
    // What the canceller takes in: the held samples, then the segment's. Its sample i is heard
    // at origin + i / rate.
    const double originMs = *mic.start - 1000.0 * static_cast<double>(held) / OUT_RATE;

    // Call sample j plays at callStart + j / rate: the call sample beside the canceller's
    // sample i is i - lead. Before the call's first sample, the samples carried from the cut
    // before stand in, where they reach.
    const int64_t lead = samplesFrom(originMs, callStartMs);
    const int64_t carriedLead = carriedAtMs_ ? samplesFrom(originMs, *carriedAtMs_) : 0;
    // The segment's last samples past the call's end hear the echo of call samples that only
    // the next cut brings: the canceller takes them in then (up to MAX_CARRY_MS of them), and
    // a copy of it makes them for this segment now.
    const auto maxCarry = static_cast<int64_t>(MAX_CARRY_MS * OUT_RATE / 1000.0);
    const int64_t reach =
        callSamples ? lead + static_cast<int64_t>(call.sampleCount()) : held + total;
    const int64_t tail = std::clamp<int64_t>(held + total - reach, 0, std::min(total, maxCarry));
    const int64_t fed = held + total - tail;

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
    LevelAccumulator levels;
    LevelAccumulator speaker;
    const auto emit = [&](std::span<const float> samples, std::span<const char> alone) {
        levels.add(samples);
        speaker.add(samples, alone);
        out.append(samples);
    };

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
    size_t buffered = 0;
    // The held samples went out with the segment before: what the canceller makes of them now
    // is only taken in.
    auto toSkip = static_cast<size_t>(held);
    int64_t read = 0;
    for (int64_t done = 0; done < fed;) {
        const auto more = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(ahead - buffered), fed - read));
        const std::span<float> nearMore(nearBuf.data() + buffered, more);
        const std::span<float> farMore(farBuf.data() + buffered, more);
        const auto fromHeld =
            static_cast<size_t>(std::clamp<int64_t>(held - read, 0, static_cast<int64_t>(more)));
        std::copy_n(heldMic_.begin() + static_cast<ptrdiff_t>(read), fromHeld, nearMore.begin());
        micIn.read(nearMore.subspan(fromHeld));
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
        buffered += more;
        read += static_cast<int64_t>(more);

        // The last samples taken in may not fill a block; the canceller carries them on to
        // the next cut's, so its timeline has no seam. Its last steps are final only at the
        // end of what it takes in.
        const size_t n = std::min(step, buffered);
        canceller_.push(std::span<const float>(farBuf.data(), buffered),
                        std::span<const float>(nearBuf.data(), buffered), n);
        finished.clear();
        finishedAlone.clear();
        canceller_.pull(finished, finishedAlone, done + static_cast<int64_t>(n) >= fed);
        const size_t skip = std::min(toSkip, finished.size());
        toSkip -= skip;
        emit(std::span<const float>(finished).subspan(skip),
             std::span<const char>(finishedAlone).subspan(skip));
        std::copy(nearBuf.begin() + static_cast<ptrdiff_t>(n),
                  nearBuf.begin() + static_cast<ptrdiff_t>(buffered), nearBuf.begin());
        std::copy(farBuf.begin() + static_cast<ptrdiff_t>(n),
                  farBuf.begin() + static_cast<ptrdiff_t>(buffered), farBuf.begin());
        buffered -= n;
        done += static_cast<int64_t>(n);
    }
    heldMic_.clear();
    heldMicAtMs_.reset();
    if (tail > 0) {
        // The call's reference ends before them.
        heldMic_ = micIn.rest(static_cast<uint64_t>(tail));
        std::vector<float> result = heldMic_;
        std::vector<char> alone(result.size(), 0);
        canceller_.preview(std::vector<float>(result.size(), 0.0f), result, alone);
        emit(result, alone);
        heldMicAtMs_ = *mic.start + 1000.0 * static_cast<double>(total - tail) / OUT_RATE;
    }
    // A recovery of this spool has only the samples made here: it takes the gain a live cut
    // gives them from the header.
    const SpeakerLevels figures{speaker.result(), mic.levels};
    header.gain = cancelledGain(figures);
    out.writeHeader(header);
    out.commit();

    // What the call holds after the samples taken in begins the next cut's reference.
    const auto used = static_cast<uint64_t>(
        std::clamp<int64_t>(fed - lead, 0, static_cast<int64_t>(call.sampleCount())));
    carried_ = callIn.rest(std::min(call.sampleCount() - used, static_cast<uint64_t>(maxCarry)));
    carriedAtMs_ = callStartMs + 1000.0 * static_cast<double>(used) / OUT_RATE;

    Take result = mic;
    result.spooled = total;
    result.held.clear();
    result.echoCancelled = true;
    result.levels = levels.result();
    result.speakerLevels = figures;
    return result;
}

}  // namespace tern
