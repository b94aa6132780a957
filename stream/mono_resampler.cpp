// Down-mix in single precision, then one swresample stream per input rate that is never flushed,
// so consecutive outputs join into one continuous signal.
#include "stream/mono_resampler.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "base/constants.h"
#include "platform/ffmpeg/ffmpeg_log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace tern {

struct MonoResampler::Converter {
    struct SwrDeleter {
        void operator()(SwrContext* c) const { swr_free(&c); }
    };
    std::unique_ptr<SwrContext, SwrDeleter> swr;

    // Mono float at `rate` to mono float at OUT_RATE with the library's default settings.
    static std::unique_ptr<Converter> make(int rate) {
        silenceFfmpegLog();
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(OUT_RATE), &mono,
                                AV_SAMPLE_FMT_FLT, rate, 0, nullptr) < 0) {
            return nullptr;
        }
        auto c = std::make_unique<Converter>();
        c->swr.reset(raw);
        if (swr_init(raw) < 0) return nullptr;
        return c;
    }
};

// Room for the common graph quanta up front, so the first real-time cycles do not allocate.
constexpr size_t kScratchFrames = 4096;

MonoResampler::MonoResampler() {
    mono_.reserve(kScratchFrames);
    out_.reserve(kScratchFrames + 64);
}
MonoResampler::~MonoResampler() = default;

std::vector<float> MonoResampler::convert(const PcmBuffer& buffer) {
    const std::span<const float> out = convertView(buffer);
    return {out.begin(), out.end()};
}

std::span<const float> MonoResampler::convertView(const PcmBuffer& buffer) {
    const uint32_t frames = buffer.frameLength();
    if (frames == 0 || frames > INT_MAX) return {};
    const PcmFormat& format = buffer.format();
    const uint32_t n = format.channels;
    // A format without channels would divide by zero in the mean.
    if (n == 0 || buffer.floatChannelData(0) == nullptr) return {};
    if (!format.interleaved && buffer.planeCount() < n) return {};

    std::vector<float>& m = mono_;
    m.assign(frames, 0.0f);
    if (format.interleaved) {
        const float* plane = buffer.floatChannelData(0);
        const auto channels = static_cast<float>(n);
        for (uint32_t i = 0; i < frames; ++i) {
            float sum = 0.0f;
            const float* frame = plane + static_cast<size_t>(i) * n;
            for (uint32_t j = 0; j < n; ++j)
                sum += frame[j];
            m[i] = sum / channels;
        }
    } else {
        for (uint32_t c = 0; c < n; ++c) {
            const float* plane = buffer.floatChannelData(c);
            for (uint32_t i = 0; i < frames; ++i)
                m[i] += plane[i];
        }
        if (n != 1) {
            const auto channels = static_cast<float>(n);
            for (float& s : m)
                s /= channels;
        }
    }

    const double rate = format.sampleRate;
    if (rate == OUT_RATE) return m;
    // The converter takes whole rates in int range; anything else cannot be converted.
    if (!(rate >= 1.0 && rate <= INT_MAX) || rate != std::floor(rate)) return {};

    if (!converter_ || inputRate_ != rate) {
        inputRate_ = rate;
        converter_ = Converter::make(static_cast<int>(rate));
        if (!converter_) return {};
    }

    const double capacityFrames = std::trunc(OUT_RATE * frames / rate + 64.0);
    if (capacityFrames > INT_MAX) return {};
    const auto capacity = static_cast<int>(capacityFrames);
    std::vector<float>& out = out_;
    out.resize(static_cast<size_t>(capacity));
    auto* outPlane = reinterpret_cast<uint8_t*>(out.data());
    const auto* inPlane = reinterpret_cast<const uint8_t*>(m.data());
    // Whatever does not fit stays inside the converter and comes out with the next buffer.
    int produced =
        swr_convert(converter_->swr.get(), &outPlane, capacity, &inPlane, static_cast<int>(frames));
    if (produced <= 0) return {};
    return {out.data(), static_cast<size_t>(produced)};
}

}  // namespace tern
