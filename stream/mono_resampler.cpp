// Down-mix in single precision, then one rate converter stream per input rate that is never
// flushed, so consecutive outputs join into one continuous signal.
#include "stream/mono_resampler.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "base/constants.h"

namespace tern {

namespace {

// 120 dB above full scale.
constexpr float kSampleBound = 1e6f;

// A piece's output stays below this many samples at any input rate.
constexpr double kMaxPieceOutput = 16384.0;

// The converter takes whole rates in int range; anything else cannot be converted.
bool convertibleRate(double rate) {
    // NaN fails these comparisons too. `prepare` relies on this check before it casts the rate to
    // int.
    return rate >= 1.0 && rate <= INT_MAX && rate == std::floor(rate);
}

// A buffer whose planes can be read as float samples of its format.
bool readable(const PcmBuffer& buffer) {
    const PcmFormat& format = buffer.format();
    if (format.channels == 0 || buffer.floatChannelData(0) == nullptr) return false;
    // Interleaved samples all sit in plane 0, while a planar buffer needs one plane for each
    // channel the down-mix reads.
    return format.interleaved || buffer.planeCount() >= format.channels;
}

}  // namespace

MonoResampler::MonoResampler() : mono_(kMaxPieceFrames) {}
MonoResampler::~MonoResampler() = default;

// How many input frames yield about kMaxPieceOutput samples: at 8000 Hz in and 24000 Hz out, 16384
// / 3 rounds down to 5461. The upper clamp keeps a piece within mono_, and the lower one of 1
// keeps the loop in `convert` moving.
uint32_t MonoResampler::pieceFrames(double rate) {
    if (!(rate > 0.0)) return 1;
    const double frames = std::floor(kMaxPieceOutput * rate / OUT_RATE);
    return static_cast<uint32_t>(std::clamp(frames, 1.0, double{kMaxPieceFrames}));
}

bool MonoResampler::prepare(const PcmFormat& format) {
    const double rate = format.sampleRate;
    if (rate == OUT_RATE) return true;
    if (!convertibleRate(rate)) return false;
    const uint32_t frames = pieceFrames(rate);
    // Only the rate is compared, so a change of channel count or layout keeps the converter and
    // the signal's continuity, while a new rate starts a new converter. After a failed creation
    // converter_ is null, and the next call tries again.
    if (!converter_ || converterRate_ != rate) {
        converterRate_ = rate;
        converter_ = makeRateConverter(static_cast<int>(rate), static_cast<int>(OUT_RATE), frames);
    }
    if (!converter_) return false;
    const size_t room = rateConverterRoom(rate, OUT_RATE, frames);
    // The buffer only grows, so going back to an earlier rate needs no new allocation here.
    if (out_.size() < room) out_.resize(room);
    return true;
}

bool MonoResampler::preparedFor(const PcmFormat& format) const {
    const double rate = format.sampleRate;
    if (rate == OUT_RATE) return true;
    return converter_ && converterRate_ == rate &&
           out_.size() >= rateConverterRoom(rate, OUT_RATE, pieceFrames(rate));
}

// Empty when the format cannot be prepared. Pieces pass through the same converter in order, so
// their outputs join without a seam; one that yields nothing adds nothing and does not end the
// loop.
std::vector<float> MonoResampler::convert(const PcmBuffer& buffer) {
    std::vector<float> out;
    if (!preparedFor(buffer.format()) && !prepare(buffer.format())) return out;
    const uint32_t frames = buffer.frameLength();
    const uint32_t piece = pieceFrames(buffer.format().sampleRate);
    for (uint32_t at = 0; at < frames; at += std::min(piece, frames - at)) {
        const std::span<const float> got = convertPiece(buffer, at, std::min(piece, frames - at));
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

// Pushes 10 ms of silence through the converter and discards the output, so that silence takes the
// place of the latest samples in its history; at 44100 Hz that is 441 frames. At OUT_RATE no
// converter is involved, so there is nothing to clear.
void MonoResampler::clearHistory(const PcmFormat& format) {
    const double rate = format.sampleRate;
    if (rate == OUT_RATE || !preparedFor(format)) return;
    const auto frames = std::min(pieceFrames(rate), static_cast<uint32_t>(std::ceil(rate / 100.0)));
    const std::span<float> silence(mono_.data(), frames);
    std::fill(silence.begin(), silence.end(), 0.0f);
    converter_->convert(silence,
                        std::span<float>(out_.data(), rateConverterRoom(rate, OUT_RATE, frames)));
}

std::span<const float> MonoResampler::convertPiece(const PcmBuffer& buffer, uint32_t first,
                                                   uint32_t count) {
    const PcmFormat& format = buffer.format();
    if (count == 0 || count > kMaxPieceFrames || count > pieceFrames(format.sampleRate) ||
        first > buffer.frameLength() || count > buffer.frameLength() - first || !readable(buffer) ||
        !preparedFor(format)) {
        return {};
    }
    const uint32_t n = format.channels;
    const std::span<float> m(mono_.data(), count);
    if (format.interleaved) {
        const float* plane = buffer.floatChannelData(0) + static_cast<size_t>(first) * n;
        const auto channels = static_cast<float>(n);
        for (uint32_t i = 0; i < count; ++i) {
            float sum = 0.0f;
            const float* frame = plane + static_cast<size_t>(i) * n;
            for (uint32_t j = 0; j < n; ++j)
                sum += frame[j];
            m[i] = sum / channels;
        }
    } else {
        std::fill(m.begin(), m.end(), 0.0f);
        for (uint32_t c = 0; c < n; ++c) {
            const float* plane = buffer.floatChannelData(c) + first;
            for (uint32_t i = 0; i < count; ++i)
                m[i] += plane[i];
        }
        if (n != 1) {
            const auto channels = static_cast<float>(n);
            for (float& s : m)
                s /= channels;
        }
    }

    // Samples are bounded far above full scale (where the encoder clips anyway) and NaN is
    // silence, so the converter, the levels and the gain only see values whose squares and sums
    // stay finite: a stream of huge samples still has a level.
    for (float& s : m)
        s = std::isnan(s) ? 0.0f : std::clamp(s, -kSampleBound, kSampleBound);

    const double rate = format.sampleRate;
    if (rate == OUT_RATE) return m;
    const std::span<float> out(out_.data(), rateConverterRoom(rate, OUT_RATE, count));
    const int produced = converter_->convert(m, out);
    if (produced <= 0) return {};
    return out.first(static_cast<size_t>(produced));
}

}  // namespace tern
