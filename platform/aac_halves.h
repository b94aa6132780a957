// A long AAC file encoded in two halves at once, on two processors, and spliced where the halves
// meet: a cut that must encode a whole long segment answers in about half the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/audio_file.h"
#include "platform/dispatch.h"
#include "platform/private_file.h"

namespace tern {

// The samples of a file from position `from` on, in order: each call gives a reader of its own
// (fills the span, returns how many, 0 at the end), so that the two halves read at once.
using SampleCursor = std::function<size_t(std::span<float>)>;
using SampleCursorFactory = std::function<SampleCursor(uint64_t from)>;

// Frames the second half's encoder is given before the first it keeps: by the splice its window
// decisions and its bit budget have caught up with the first half's, so the two halves' frames
// overlap-add there as any two neighbours do.
inline constexpr int64_t HALVES_WARM_UP_FRAMES = 48;

// Writes `total` samples into a new file as openAacFileForWriting, write and close would, with
// the frames from the middle on encoded by a second encoder on `aside` while this thread
// encodes the first half; the packets are spliced at a frame boundary. Native encoders only.
// Returns the bytes of AAC frames written. Throws AudioFileError (AudioFileNameTaken as the
// writer's close); no file takes the name then. Returns only once `aside` is done with the
// factory.
uint64_t writeAacFileInHalves(const FileAt& file, const AacFileSettings& settings, uint64_t total,
                              const SampleCursorFactory& open, SerialQueue& aside);

}  // namespace tern
