// The rate converter on libswresample: one stream per converter, primed at creation so that
// its working buffers exist before the first real-time call.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/ffmpeg/ffmpeg_log.h"
#include "platform/rate_converter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace tern {
namespace {

struct SwrDeleter {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

class SwrRateConverter final : public RateConverter {
  public:
    explicit SwrRateConverter(SwrPtr swr) : swr_(std::move(swr)) {}

    // Runs silence through the converter, so that the library sizes its working buffers for
    // inputs of `maxFrames` now and not on the first real-time call; the output that silence
    // leaves inside is skipped later, so the signal keeps its place in time.
    bool prime(int inRate, int outRate, uint32_t maxFrames) {
        // A whole number of rate periods returns the filter to the phase a fresh stream starts
        // at; rates whose period is longer than a buffer settle for the nearest frame.
        const int64_t period = inRate / std::gcd(int64_t{inRate}, int64_t{outRate});
        int64_t frames = maxFrames;
        if (period <= frames) frames -= frames % period;
        const std::vector<float> zeros(static_cast<size_t>(frames), 0.0f);
        std::vector<float> out(rateConverterRoom(inRate, outRate, static_cast<uint32_t>(frames)));
        int64_t produced = 0;
        // Two rounds: the second one sizes the buffers that carry input over between calls.
        for (int round = 0; round < 2; ++round) {
            const int n = convertRaw(zeros, out);
            if (n < 0) return false;
            produced += n;
        }
        const int64_t expected = std::llround(2.0 * static_cast<double>(frames) * outRate / inRate);
        skip_ = static_cast<size_t>(std::max<int64_t>(expected - produced, 0));
        return true;
    }

    int convert(std::span<const float> in, std::span<float> out) override {
        int n = convertRaw(in, out);
        if (n <= 0 || skip_ == 0) return n;
        const size_t drop = std::min(skip_, static_cast<size_t>(n));
        skip_ -= drop;
        std::memmove(out.data(), out.data() + drop,
                     (static_cast<size_t>(n) - drop) * sizeof(float));
        return n - static_cast<int>(drop);
    }

  private:
    int convertRaw(std::span<const float> in, std::span<float> out) {
        if (in.size() > INT_MAX || out.size() > INT_MAX) return -1;
        auto* outPlane = reinterpret_cast<uint8_t*>(out.data());
        const auto* inPlane = reinterpret_cast<const uint8_t*>(in.data());
        const int n = swr_convert(swr_.get(), &outPlane, static_cast<int>(out.size()), &inPlane,
                                  static_cast<int>(in.size()));
        return n < 0 ? -1 : n;
    }

    SwrPtr swr_;
    size_t skip_ = 0;  // output samples that still belong to the priming silence
};

}  // namespace

std::unique_ptr<RateConverter> makeRateConverter(int inRate, int outRate, uint32_t maxFrames) {
    if (inRate < 1 || outRate < 1 || maxFrames == 0 || maxFrames > INT_MAX / 2) return nullptr;
    silenceFfmpegLog();
    // Mono float in and out with the library's default settings.
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outRate, &mono, AV_SAMPLE_FMT_FLT,
                            inRate, 0, nullptr) < 0) {
        return nullptr;
    }
    SwrPtr swr(raw);
    if (swr_init(swr.get()) < 0) return nullptr;
    auto converter = std::make_unique<SwrRateConverter>(std::move(swr));
    if (!converter->prime(inRate, outRate, maxFrames)) return nullptr;
    return converter;
}

}  // namespace tern
