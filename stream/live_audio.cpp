// Conversion to 16-bit samples and the event's base64 text happen here, on the writer's queue,
// never on a capture thread.
#include "stream/live_audio.h"

#include <cmath>
#include <utility>

#include "base/constants.h"
#include "base/events.h"
#include "platform/base64.h"
#include "platform/pcm.h"

namespace tern {

namespace {

// Gathers float samples into a pending run of 16-bit ones and hands it to `send_` as timed events.
// `add` flushes the run at a jump in time or when it is full. `flush` empties it even when the
// send fails, so refused samples are never retried; only their length is carried to the next
// event.
constexpr size_t kMaxEventSamples = static_cast<size_t>(LIVE_AUDIO_MAX_MS * OUT_RATE / 1000.0);
constexpr double kSampleMs = 1000.0 / OUT_RATE;

LiveAudio::Send standardOutputSend(const std::string& stream) {
    return [stream](std::span<const int16_t> pcm, double atMs, int64_t droppedMs) {
        std::vector<uint8_t> bytes(pcm.size() * 2);
        for (size_t i = 0; i < pcm.size(); ++i) {
            // Split as unsigned, low byte first whatever the host's order: -2 is 0xfffe and goes
            // out as fe, ff.
            const auto v = static_cast<uint16_t>(pcm[i]);
            bytes[2 * i] = static_cast<uint8_t>(v & 0xff);
            bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return emitAudio(stream, atMs, droppedMs, base64Text(bytes));
    };
}

}  // namespace

// `stream_` must stay declared before `send_`, since the default sender is built from it.
LiveAudio::LiveAudio(std::string stream, Send send)
    : stream_(std::move(stream)), send_(send ? std::move(send) : standardOutputSend(stream_)) {
    pending_.reserve(kMaxEventSamples);
}

void LiveAudio::add(std::span<const float> samples, double atMs) {
    const double pendingEnd = pendingAtMs_ + static_cast<double>(pending_.size()) * kSampleMs;
    // Half a sample of slack absorbs rounding in the times; a larger gap or overlap starts a new
    // event.
    if (!pending_.empty() && std::abs(atMs - pendingEnd) > kSampleMs / 2) flush();
    for (size_t i = 0; i < samples.size(); ++i) {
        if (pending_.empty()) pendingAtMs_ = atMs + static_cast<double>(i) * kSampleMs;
        pending_.push_back(floatToS16(samples[i]));
        if (pending_.size() == kMaxEventSamples) flush();
    }
}

void LiveAudio::flush(bool all) {
    if (pending_.empty() || (!all && pending_.size() < kMaxEventSamples / 2)) return;
    const double ms = static_cast<double>(pending_.size()) * kSampleMs;
    if (send_(pending_, pendingAtMs_, static_cast<int64_t>(roundHalfAway(droppedMs_)))) {
        droppedMs_ = 0.0;
    } else {
        // Summed unrounded, so consecutive refusals do not pile up rounding errors.
        droppedMs_ += ms;
    }
    pending_.clear();
}

}  // namespace tern
