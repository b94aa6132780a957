// PCM formats and buffers as the capture side hands them over, owned or wrapping callback memory.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tern {

enum class SampleType { Float32, Float64, Int16, Int32 };

struct PcmFormat {
    double sampleRate = 0.0;
    uint32_t channels = 0;
    bool interleaved = false;
    SampleType sampleType = SampleType::Float32;

    size_t bytesPerSample() const {
        switch (sampleType) {
            case SampleType::Float32:
            case SampleType::Int32:
                return 4;
            case SampleType::Float64:
                return 8;
            case SampleType::Int16:
                return 2;
        }
        return 4;
    }
    // Interleaved data has one plane; planar data one plane per channel.
    size_t planeCount() const { return interleaved ? 1 : channels; }
};

// A buffer of frames in a PcmFormat. Either it owns zeroed storage (made with a capacity), or it
// wraps planes that someone else owns (a callback's memory) without copying: the wrap must not
// outlive them. Wrapping never allocates, so it is safe on real-time threads.
class PcmBuffer {
  public:
    static constexpr size_t kMaxPlanes = 64;

    // Owning buffer with `frameCapacity` frames of zeros and a frame length of 0.
    PcmBuffer(const PcmFormat& format, uint32_t frameCapacity);
    // Non-owning view of `planeCount` planes, each holding `frames` frames of the format.
    // Returns a buffer with no planes (planeCount() == 0) if the planes do not fit the format.
    static PcmBuffer wrap(const PcmFormat& format, uint32_t frames, const void* const* planes,
                          size_t planeCount);

    PcmBuffer(PcmBuffer&&) noexcept;
    PcmBuffer& operator=(PcmBuffer&&) noexcept;
    PcmBuffer(const PcmBuffer&) = delete;
    PcmBuffer& operator=(const PcmBuffer&) = delete;

    const PcmFormat& format() const { return format_; }
    uint32_t frameLength() const { return frameLength_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    // Clamped to the capacity.
    void setFrameLength(uint32_t frames);
    size_t planeCount() const { return planeCount_; }

    const void* plane(size_t i) const { return i < planeCount_ ? planes_[i] : nullptr; }
    // Float planes, or null when the samples are not 32-bit floats.
    const float* floatChannelData(size_t plane) const;
    // Writable float plane of an owning buffer; null for wraps and other sample types.
    float* mutableFloatChannelData(size_t plane);

  private:
    PcmBuffer() = default;
    void repoint();

    PcmFormat format_;
    uint32_t frameLength_ = 0;
    uint32_t frameCapacity_ = 0;
    size_t planeCount_ = 0;
    std::array<const void*, kMaxPlanes> planes_{};
    std::vector<unsigned char> storage_;  // empty for wraps
};

// A float sample as 16-bit PCM: NaN is silence, full scale clips.
inline int16_t floatToS16(float s) {
    if (!(s == s)) return 0;
    const float scaled = std::round(s * 32768.0f);
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<int16_t>(scaled);
}

}  // namespace tern
