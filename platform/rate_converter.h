// A streaming sample-rate converter for mono float audio, behind which a backend library sits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tern {

// Converts one continuous signal: the filter state carries over from call to call and is never
// flushed, so consecutive outputs join into one signal. History before the first sample is
// silence.
class RateConverter {
  public:
    virtual ~RateConverter() = default;

    // Converts `in` into `out` and returns the number of samples written, or -1 on failure.
    // Whatever does not fit in `out` stays inside and comes out with the next call. With at most
    // the frames the converter was made for and `out` no larger than rateConverterRoom of
    // them, it neither allocates nor locks: safe on a real-time thread.
    virtual int convert(std::span<const float> in, std::span<float> out) = 0;
};

// Output room for `frames` input frames: the ratio's share plus the filter's latency.
inline size_t rateConverterRoom(double inRate, double outRate, uint32_t frames) {
    return static_cast<size_t>(std::trunc(outRate * frames / inRate + 64.0));
}

// A converter from `inRate` to `outRate` (whole rates in int range) whose buffers are sized
// for inputs of up to `maxFrames` frames; none when the rates cannot be converted. Allocates:
// make it before real-time use begins.
std::unique_ptr<RateConverter> makeRateConverter(int inRate, int outRate, uint32_t maxFrames);

}  // namespace tern
