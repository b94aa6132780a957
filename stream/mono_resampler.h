// Any float PCM buffer to continuous 24 kHz mono; one converter stream per writer.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/pcm.h"

namespace tern {

class MonoResampler {
  public:
    MonoResampler();
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // Empty when nothing could be produced (empty or non-float buffer, converter failure).
    std::vector<float> convert(const PcmBuffer& buffer);
    // The same output as a view into the converter's own storage, valid until the next call;
    // buffers no longer than any earlier one convert without allocating.
    std::span<const float> convertView(const PcmBuffer& buffer);

  private:
    struct Converter;
    std::unique_ptr<Converter> converter_;
    double inputRate_ = 0.0;
    std::vector<float> mono_;  // down-mix scratch, reused across calls
    std::vector<float> out_;   // converter output, reused across calls
};

}  // namespace tern
