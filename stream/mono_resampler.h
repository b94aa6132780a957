// Any float PCM buffer to continuous 24 kHz mono; one converter stream per writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/pcm.h"
#include "platform/rate_converter.h"

namespace tern {

class MonoResampler {
  public:
    // Longest piece converted in one go; longer buffers go through in pieces.
    static constexpr uint32_t kMaxPieceFrames = 8192;

    MonoResampler();
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // Builds the converter for the format's rate and sizes every buffer, so that later pieces
    // in this format convert without allocating. Allocates: call it before capture starts.
    // False when the format cannot be converted (its buffers then give nothing).
    bool prepare(const PcmFormat& format);
    // Whether pieces in this format convert without allocating.
    bool preparedFor(const PcmFormat& format) const;
    // The frames of one piece at this rate: the output of a piece stays within fixed bounds.
    static uint32_t pieceFrames(double rate);

    // The whole buffer, prepared as needed and converted piece by piece (not real-time).
    // Empty when nothing could be produced (empty or non-float buffer, converter failure).
    std::vector<float> convert(const PcmBuffer& buffer);
    // Frames [first, first + count) of the buffer, as a view into the converter's own storage
    // that is valid until the next call. Real-time safe once prepared for the buffer's format
    // and with count <= pieceFrames(rate); empty for anything else.
    std::span<const float> convertPiece(const PcmBuffer& buffer, uint32_t first, uint32_t count);

    // Pushes the audio in the converter's filter out with 10 ms of silence and throws the
    // output away, so that nothing of the buffers before reaches later output. Real-time safe
    // once prepared for the format.
    void clearHistory(const PcmFormat& format);

  private:
    std::unique_ptr<RateConverter> converter_;
    double converterRate_ = 0.0;
    std::vector<float> mono_;  // down-mix scratch of kMaxPieceFrames, sized once
    std::vector<float> out_;   // converter output, sized by prepare
};

}  // namespace tern
