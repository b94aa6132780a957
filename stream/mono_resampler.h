// Any float PCM buffer to continuous 24 kHz mono; one converter stream per writer.
#pragma once

#include <memory>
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

  private:
    struct Converter;
    std::unique_ptr<Converter> converter_;
    double inputRate_ = 0.0;
};

}  // namespace tern
