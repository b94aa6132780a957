// Property reads on the audio server's process and device objects, addressed the way the
// queries name them: an object id and a (selector, scope, element) address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tern {

using AudioObjectID = uint32_t;
// Zero means success; anything else is a failure the queries turn into a neutral value.
using OSStatus = int32_t;

constexpr uint32_t fourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr uint32_t kAudioObjectPropertyScopeGlobal = fourCC("glob");
inline constexpr uint32_t kAudioObjectPropertyScopeInput = fourCC("inpt");
inline constexpr uint32_t kAudioObjectPropertyScopeOutput = fourCC("outp");
inline constexpr uint32_t kAudioObjectPropertyElementMain = 0;

inline constexpr uint32_t kAudioHardwarePropertyProcessObjectList = fourCC("prs#");
inline constexpr uint32_t kAudioProcessPropertyPID = fourCC("ppid");
inline constexpr uint32_t kAudioProcessPropertyBundleID = fourCC("pbid");
inline constexpr uint32_t kAudioProcessPropertyIsRunningInput = fourCC("piri");
inline constexpr uint32_t kAudioProcessPropertyIsRunningOutput = fourCC("piro");
// Array of device ids: in the output scope the output devices the process plays to, in the input
// scope the input devices (sources, never another stream) its capture streams are linked to.
inline constexpr uint32_t kAudioProcessPropertyDevices = fourCC("pdv#");
// 32-bit: 1 when the process plays and every stream of it that plays is muted or at volume 0 in
// the mixer, so that exact zeros from it are the user's choice, not a broken tap.
inline constexpr uint32_t kTernProcessPropertyOutputMuted = fourCC("tmut");
inline constexpr uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
inline constexpr uint32_t kAudioDevicePropertyDeviceUID = fourCC("uid ");
// System object, 32-bit: how many times the audio server has been connected to so far. It rises
// when the server comes back after a restart, whose streams and links are gone.
inline constexpr uint32_t kAudioHardwarePropertyServerGeneration = fourCC("tsrv");
inline constexpr uint32_t kAudioTapPropertyFormat = fourCC("tfmt");
// Further text identifiers of a process, read only for the process list: the application's
// name, its executable's name, its sandbox (portal) application id and its own application id.
// The bundle is the first of portal id, application id and binary that is not empty.
inline constexpr uint32_t kTernProcessPropertyAppName = fourCC("tnam");
inline constexpr uint32_t kTernProcessPropertyBinary = fourCC("tbin");
inline constexpr uint32_t kTernProcessPropertyPortalAppId = fourCC("tpai");
inline constexpr uint32_t kTernProcessPropertyAppId = fourCC("taid");

// Failure statuses the backends answer with.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
inline constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));

struct AudioObjectPropertyAddress {
    uint32_t selector = 0;
    uint32_t scope = kAudioObjectPropertyScopeGlobal;
    uint32_t element = kAudioObjectPropertyElementMain;
    bool operator==(const AudioObjectPropertyAddress&) const = default;
};

// Size of a string reference as the string reads hand it over.
inline constexpr uint32_t kStringRefSize = 8;

// The HAL-shaped read side. Every call may run on any thread at the same time as any other;
// none waits on the audio server, so once-a-second polling stays cheap.
class AudioHal {
  public:
    virtual ~AudioHal() = default;

    // Byte size of the property's data for `object`.
    virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         uint32_t& dataSize) = 0;
    // Copies at most `dataSize` bytes of the property into `data`; on success `dataSize` holds
    // the bytes written. A buffer too small for a scalar is kAudioHardwareBadPropertySizeError.
    virtual OSStatus getPropertyData(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address, uint32_t& dataSize,
                                     void* data) = 0;
    // String properties. `dataSize` must be kStringRefSize; `value` stays none for a null
    // reference. The text is handed over to the caller.
    virtual OSStatus getPropertyString(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address, uint32_t dataSize,
                                       std::optional<std::string>& value) = 0;

    using HolderToken = uint64_t;
    // `appeared` runs soon after a process starts capturing audio (a new microphone holder may
    // be there), on a thread of the backend that it must not hold up: it posts its work and
    // returns, and never reads the HAL itself.
    virtual HolderToken addHolderObserver(std::function<void()> appeared) = 0;
    // Once it returns, the observer is not running and never runs again. Never from inside the
    // observer; a token removed twice is harmless.
    virtual void removeHolderObserver(HolderToken token) = 0;
};

}  // namespace tern
