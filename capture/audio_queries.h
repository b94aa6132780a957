// The recorder's view of audio processes and output devices, read afresh from the HAL on every
// call. Failures never surface: each read degrades to its neutral value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/audio_proc.h"
#include "platform/audio_hal.h"

namespace tern {

AudioObjectPropertyAddress propAddr(uint32_t selector);

// Building blocks: an empty list, or none, on any failure.
std::vector<AudioObjectID> getArray(AudioHal& hal, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address);
std::optional<int32_t> getI32(AudioHal& hal, AudioObjectID object, uint32_t selector);
std::optional<uint32_t> getU32(AudioHal& hal, AudioObjectID object, uint32_t selector);
std::optional<std::string> getString(AudioHal& hal, AudioObjectID object, uint32_t selector);

// Whether an audio server answers: the one read whose failure is not read as an empty list.
bool audioServerAnswers(AudioHal& hal);
// Every process object, in the HAL's order.
std::vector<AudioProc> audioProcesses(AudioHal& hal);
// Processes running input, without this process and its parent, in the HAL's order.
std::vector<AudioProc> micHolders(AudioHal& hal);
// Same, with the excluded pids given (tests and the default above).
std::vector<AudioProc> micHolders(AudioHal& hal, int32_t selfPid, int32_t parentPid);
// What a "mic_holder" tap takes: the microphone holders that `apps` admits, in the HAL's order,
// then every other audio process with the bundle of one of them (not this process or its
// parent).
std::vector<AudioProc> callProcesses(AudioHal& hal, const AppList& apps);
std::vector<AudioProc> callProcesses(AudioHal& hal, const AppList& apps, int32_t selfPid,
                                     int32_t parentPid);
std::vector<AudioObjectID> outputDevices(AudioHal& hal, AudioObjectID process);
// The input devices (sources) the process's capture streams are linked to.
std::vector<AudioObjectID> inputDevices(AudioHal& hal, AudioObjectID process);
// kAudioObjectUnknown when there is none.
AudioObjectID defaultOutputDevice(AudioHal& hal);
// UID of the first listed process's first output device that has one, else the default output
// device's UID, else empty.
std::string clockDeviceUID(AudioHal& hal, const std::vector<AudioProc>& procs);

}  // namespace tern
