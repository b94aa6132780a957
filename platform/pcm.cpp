// Owning and wrapping PCM buffers.
#include "platform/pcm.h"

#include <algorithm>

namespace tern {

// Keeps owned and foreign sample memory behind one set of plane pointers. The constructor
// allocates zeroed bytes and has repoint() aim the planes into them, while wrap() copies only the
// caller's pointers and leaves the storage empty. That emptiness later tells the two apart, both
// in repoint() and in mutableFloatChannelData(). A plane count above kMaxPlanes is cut down here
// but rejected by wrap().
PcmBuffer::PcmBuffer(const PcmFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    planeCount_ = std::min(format.planeCount(), kMaxPlanes);
    size_t samplesPerPlane =
        static_cast<size_t>(frameCapacity) * (format.interleaved ? format.channels : 1);
    storage_.assign(planeCount_ * samplesPerPlane * format.bytesPerSample(), 0);
    repoint();
}

// Splits the storage evenly: two planar Float32 channels of 480 frames take 3840 bytes, so plane 1
// starts at byte 1920. A wrap returns early and keeps its foreign pointers.
void PcmBuffer::repoint() {
    if (storage_.empty()) return;
    size_t planeBytes = storage_.size() / std::max<size_t>(planeCount_, 1);
    for (size_t i = 0; i < planeCount_; ++i)
        planes_[i] = storage_.data() + i * planeBytes;
}

PcmBuffer PcmBuffer::wrap(const PcmFormat& format, uint32_t frames, const void* const* planes,
                          size_t planeCount) {
    PcmBuffer b;
    b.format_ = format;
    if (planes == nullptr || planeCount != format.planeCount() || planeCount == 0 ||
        planeCount > kMaxPlanes) {
        return b;
    }
    for (size_t i = 0; i < planeCount; ++i) {
        if (planes[i] == nullptr) return b;
    }
    b.planeCount_ = planeCount;
    std::copy(planes, planes + planeCount, b.planes_.begin());
    b.frameLength_ = frames;
    b.frameCapacity_ = frames;
    return b;
}

PcmBuffer::PcmBuffer(PcmBuffer&& o) noexcept {
    *this = std::move(o);
}

PcmBuffer& PcmBuffer::operator=(PcmBuffer&& o) noexcept {
    format_ = o.format_;
    frameLength_ = o.frameLength_;
    frameCapacity_ = o.frameCapacity_;
    planeCount_ = o.planeCount_;
    planes_ = o.planes_;
    // The bytes move before repoint() runs, so that the planes follow the storage now held here; a
    // zero plane count then makes plane() return null on the source.
    storage_ = std::move(o.storage_);
    repoint();
    o.planeCount_ = 0;
    o.frameLength_ = 0;
    o.frameCapacity_ = 0;
    return *this;
}

void PcmBuffer::setFrameLength(uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
}

const float* PcmBuffer::floatChannelData(size_t plane) const {
    if (format_.sampleType != SampleType::Float32 || plane >= planeCount_) return nullptr;
    return static_cast<const float*>(planes_[plane]);
}

float* PcmBuffer::mutableFloatChannelData(size_t plane) {
    if (storage_.empty()) return nullptr;
    return const_cast<float*>(floatChannelData(plane));
}

}  // namespace tern
