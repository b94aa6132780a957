// The AAC frame encoders behind the file writer. FFmpeg's native one is always there;
// VisualOn's, the benchmark's anchor, lives in a library of its own (platform/ffmpeg/
// vo_aac_encoder.cpp) that only the benchmarks and tests link, so the recorder does not carry it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace tern {

inline constexpr int kFrameSamples = 1024;
// One mono AAC frame is at most 6144 bits.
inline constexpr size_t kMaxPacketBytes = 6144 / 8 * 2;

// Receives one raw AAC frame and its first sample's position, counted from the first real sample
// (negative while the encoder's look-ahead is coming out).
using PacketOut = std::function<void(std::span<const uint8_t> packet, int64_t pts)>;

// An AAC-LC encoder fed whole frames of 1024 samples.
class FrameEncoder {
  public:
    virtual ~FrameEncoder() = default;
    // Samples between the input and the decoded output.
    virtual int delay() const = 0;
    virtual void encode(const std::array<float, kFrameSamples>& frame, const PacketOut& out) = 0;
    // Emits the remaining packets once `samples` real samples went in (the last frame padded with
    // zeros), until every real sample is out.
    virtual void finish(int64_t samples, const PacketOut& out) = 0;
};

using FrameEncoderFactory = std::unique_ptr<FrameEncoder> (*)(int rate, int channels,
                                                              int64_t bitRate);
// Makes AacEncoder::VisualOn available; the library that holds it calls this as it loads.
void registerVisualOnEncoder(FrameEncoderFactory factory);

}  // namespace tern
