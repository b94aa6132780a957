// Process taps, the private aggregate device that clocks one, and the IO callback on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio_hal.h"

namespace tern {

using AudioDeviceIOProcID = uint64_t;

inline constexpr int32_t CATapUnmuted = 0;

// What a process tap takes: a stereo mixdown of the listed process objects, or (exclusive) a
// stereo tap of everything played except the listed process objects.
struct TapDescription {
    std::vector<AudioObjectID> processes;
    // Processes of these applications (bundles) that appear while the tap runs are tapped as
    // they appear, before anyone polls: an application restarted keeps its first words.
    std::vector<std::string> bundles;
    bool exclusive = false;
    bool mixdown = true;
    bool stereo = true;
    std::string uuid;
    bool isPrivate = false;
    int32_t muteBehavior = CATapUnmuted;
    std::string name;
    bool operator==(const TapDescription&) const = default;
};

// The 40-byte stream description a tap reports for its audio.
struct AudioStreamBasicDescription {
    double mSampleRate = 0.0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};

static_assert(sizeof(AudioStreamBasicDescription) == 40);

inline constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// What a tap reports for its audio: 32-bit float, non-interleaved stereo at `rate`.
inline AudioStreamBasicDescription floatStereoTapFormat(double rate) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    format.mBytesPerPacket = 4;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4;
    format.mChannelsPerFrame = 2;
    format.mBitsPerChannel = 32;
    return format;
}

struct AggregateSubTap {
    std::string uid;
    bool drift = false;
    bool operator==(const AggregateSubTap&) const = default;
};

// The aggregate device's description, kept as a value so that tests can read it.
struct AggregateDeviceDescription {
    std::string name;
    std::string uid;
    std::string mainSubDevice;
    bool isPrivate = false;
    bool isStacked = false;
    bool tapAutoStart = false;
    std::vector<std::string> subDevices;
    std::vector<AggregateSubTap> taps;
    bool operator==(const AggregateDeviceDescription&) const = default;
};

// One buffer of an IO cycle's input: `channels` interleaved channels in `dataByteSize` bytes.
struct AudioBuffer {
    uint32_t mNumberChannels = 0;
    uint32_t mDataByteSize = 0;
    const void* mData = nullptr;
};

// The input of one IO cycle; it points into the server's memory and is valid only during the
// callback.
struct AudioBufferList {
    uint32_t mNumberBuffers = 0;
    const AudioBuffer* mBuffers = nullptr;
};

// Runs on the server's real-time data thread: it must not block, allocate or emit. `inputMs` is
// when the cycle's first frame passed through the audio graph, read from the graph's clock and
// put on the monoMs clock; NaN when the server does not say.
using AudioDeviceIOBlock = std::function<void(const AudioBufferList& input, double inputMs)>;

// Each operation answers a status; zero is success. All calls may come from any thread, but
// callers never use one tap or device from two threads at once.
class TapService {
  public:
    virtual ~TapService() = default;

    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) = 0;
    // Reads the tap's format (kAudioTapPropertyFormat); `dataSize` is 40 on entry.
    virtual OSStatus readTapFormat(AudioObjectID tapID, uint32_t& dataSize,
                                   AudioStreamBasicDescription& format) = 0;
    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                           AudioObjectID& aggregateID) = 0;
    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                    AudioDeviceIOProcID& procID) = 0;
    virtual OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    // Once stopDevice returns, the IO block of that proc is not running and never runs again.
    virtual OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID aggregateID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tapID) = 0;
};

}  // namespace tern
