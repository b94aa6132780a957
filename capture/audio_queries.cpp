// Process and device queries on the HAL, with the neutral value for every failed read.
#include "capture/audio_queries.h"

#include <unistd.h>

#include <algorithm>

#include "base/events.h"

namespace tern {

// Turns raw HAL property reads into lists of processes, device ids and UIDs. The typed readers map
// a failed status to an empty or absent result, audioProcesses uses them to build one snapshot of
// the process list, and micHolders and callProcesses filter such a snapshot by pid, input state
// and bundle. Nothing is cached, so two calls may see different processes; code that needs a
// consistent view has to work from one returned list.
AudioObjectPropertyAddress propAddr(uint32_t selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Asks for the byte size first, then reads into a vector sized from it. A list that is really
// empty and a failed read both come back empty; audioServerAnswers exists to tell them apart.
std::vector<AudioObjectID> getArray(AudioHal& hal, AudioObjectID object,
                                    const AudioObjectPropertyAddress& address) {
    uint32_t size = 0;
    if (hal.getPropertyDataSize(object, address, size) != kAudioHardwareNoError || size == 0) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    // A reported size below one id, such as 3 bytes, rounds down to no elements.
    if (ids.empty()) return {};
    // Goes in as the room available and is read back as the bytes written. Taking it from the
    // rounded element count keeps the read inside the vector: 10 reported bytes give 2 ids and 8
    // bytes of room.
    uint32_t bytes = uint32_t(ids.size() * sizeof(AudioObjectID));
    if (hal.getPropertyData(object, address, bytes, ids.data()) != kAudioHardwareNoError) {
        return {};
    }
    // The list may have shrunk between the two reads: keep only what the second one covered.
    ids.resize(std::min<size_t>(ids.size(), bytes / sizeof(AudioObjectID)));
    return ids;
}

namespace {
// One 4-byte read into a value zeroed beforehand; none on a failed read.
template <typename T>
std::optional<T> getScalar(AudioHal& hal, AudioObjectID object, uint32_t selector) {
    // The value is handed over as an untyped 4-byte buffer, so a T of another width would not
    // match the properties read here.
    static_assert(sizeof(T) == 4);
    T value = 0;
    uint32_t size = sizeof(value);
    if (hal.getPropertyData(object, propAddr(selector), size, &value) != kAudioHardwareNoError) {
        return std::nullopt;
    }
    return value;
}
}  // namespace

std::optional<int32_t> getI32(AudioHal& hal, AudioObjectID object, uint32_t selector) {
    return getScalar<int32_t>(hal, object, selector);
}

std::optional<uint32_t> getU32(AudioHal& hal, AudioObjectID object, uint32_t selector) {
    return getScalar<uint32_t>(hal, object, selector);
}

std::optional<std::string> getString(AudioHal& hal, AudioObjectID object, uint32_t selector) {
    std::optional<std::string> value;
    if (hal.getPropertyString(object, propAddr(selector), kStringRefSize, value) !=
        kAudioHardwareNoError) {
        return std::nullopt;
    }
    return value;
}

// Asks only for the size and ignores it: a server with no process objects still counts as
// answering.
bool audioServerAnswers(AudioHal& hal) {
    uint32_t size = 0;
    return hal.getPropertyDataSize(kAudioObjectSystemObject,
                                   propAddr(kAudioHardwarePropertyProcessObjectList),
                                   size) == kAudioHardwareNoError;
}

std::vector<AudioProc> audioProcesses(AudioHal& hal) {
    std::vector<AudioProc> procs;
    const auto ids =
        getArray(hal, kAudioObjectSystemObject, propAddr(kAudioHardwarePropertyProcessObjectList));
    procs.reserve(ids.size());
    for (AudioObjectID id : ids) {
        AudioProc p;
        p.id = id;
        // An unreadable pid becomes -1 and the process stays in the list. It equals no real pid,
        // so the self and parent filters let it through.
        p.pid = getI32(hal, id, kAudioProcessPropertyPID).value_or(-1);
        // Process names are not always UTF-8; one such name must not void an event or manifest.
        p.bundle =
            displayText(getString(hal, id, kAudioProcessPropertyBundleID).value_or(std::string()));
        // A failed read counts as not running, so such a process is not taken for a microphone
        // holder.
        p.input = getU32(hal, id, kAudioProcessPropertyIsRunningInput).value_or(0) != 0;
        p.output = getU32(hal, id, kAudioProcessPropertyIsRunningOutput).value_or(0) != 0;
        procs.push_back(std::move(p));
    }
    return procs;
}

std::vector<AudioProc> micHolders(AudioHal& hal, int32_t selfPid, int32_t parentPid) {
    std::vector<AudioProc> holders;
    for (auto& p : audioProcesses(hal)) {
        if (p.input && p.pid != selfPid && p.pid != parentPid) holders.push_back(std::move(p));
    }
    return holders;
}

std::vector<AudioProc> micHolders(AudioHal& hal) {
    return micHolders(hal, int32_t(getpid()), int32_t(getppid()));
}

// Makes two passes over a single snapshot, so a process cannot change its input state between
// them. With holder "x.y" as pid 10 and a playing "x.y" as pid 11 the result is 10, then 11; a
// process "x.y.z" without input is not added, since the second pass wants equal bundles.
std::vector<AudioProc> callProcesses(AudioHal& hal, const AppList& apps, int32_t selfPid,
                                     int32_t parentPid) {
    std::vector<AudioProc> all = audioProcesses(hal);
    std::vector<AudioProc> call;
    for (const auto& p : all) {
        if (p.input && p.pid != selfPid && p.pid != parentPid &&
            bundleMatchesApps(p.bundle, apps)) {
            call.push_back(p);
        }
    }
    // An application may capture in one process and play the call in another: its other audio
    // processes (the same non-empty bundle) are part of the call too.
    const size_t holders = call.size();
    for (const auto& p : all) {
        // Processes with input were already accepted or refused by the first pass.
        if (p.input || p.bundle.empty() || p.pid == selfPid || p.pid == parentPid) continue;
        // Compares with the first pass's holders only, by index because push_back may reallocate
        // the vector. The break adds a process once even when two holders share its bundle.
        for (size_t i = 0; i < holders; ++i) {
            if (call[i].bundle == p.bundle) {
                call.push_back(p);
                break;
            }
        }
    }
    return call;
}

std::vector<AudioProc> callProcesses(AudioHal& hal, const AppList& apps) {
    return callProcesses(hal, apps, int32_t(getpid()), int32_t(getppid()));
}

std::vector<AudioObjectID> outputDevices(AudioHal& hal, AudioObjectID process) {
    return getArray(hal, process,
                    {kAudioProcessPropertyDevices, kAudioObjectPropertyScopeOutput,
                     kAudioObjectPropertyElementMain});
}

std::vector<AudioObjectID> inputDevices(AudioHal& hal, AudioObjectID process) {
    return getArray(hal, process,
                    {kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput,
                     kAudioObjectPropertyElementMain});
}

AudioObjectID defaultOutputDevice(AudioHal& hal) {
    AudioObjectID device = kAudioObjectUnknown;
    uint32_t size = sizeof(device);
    // The status is not looked at: a failed read leaves the unknown device.
    (void)hal.getPropertyData(kAudioObjectSystemObject,
                              propAddr(kAudioHardwarePropertyDefaultOutputDevice), size, &device);
    return device;
}

std::string clockDeviceUID(AudioHal& hal, const std::vector<AudioProc>& procs) {
    for (const auto& p : procs) {
        const auto devices = outputDevices(hal, p.id);
        if (devices.empty()) continue;
        // Only the first device is tried; if its UID is missing or empty, the search moves to the
        // next process, not the next device.
        auto uid = getString(hal, devices[0], kAudioDevicePropertyDeviceUID);
        if (uid && !uid->empty()) return *uid;
    }
    return getString(hal, defaultOutputDevice(hal), kAudioDevicePropertyDeviceUID)
        .value_or(std::string());
}

}  // namespace tern
