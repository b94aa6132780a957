// Scripted audio platform for unit tests.
#include "tests/fakes/fake_audio_platform.h"

#include <algorithm>
#include <cstring>

namespace tern::testing {

namespace {

// The size check comes before the write, so a short or null buffer leaves both `data` and
// `dataSize` untouched. On success `dataSize` becomes the bytes written: a caller that offers 8
// bytes for a uint32_t reads back 4.
OSStatus copyOut(const void* src, uint32_t size, uint32_t& dataSize, void* data) {
    if (dataSize < size || data == nullptr) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, src, size);
    dataSize = size;
    return kAudioHardwareNoError;
}

}  // namespace

// ---- FakeAudioHal ----

void FakeAudioHal::setProcesses(std::vector<FakeProcess> processes) {
    bool appeared = false;
    {
        // The lock ends with this block, before the observers run: an observer may read the
        // process list, and those reads lock `mutex_` themselves.
        std::lock_guard lock(mutex_);
        // Only an id that was not using input before counts as appeared. Going from {7} to {7, 9}
        // notifies; going from {7, 9} to {7}, or setting {7} again, does not.
        std::set<AudioObjectID> before;
        for (const FakeProcess& p : processes_) {
            if (p.input) before.insert(p.id);
        }
        // Must run before the move below empties `processes`. Several new holders still cause a
        // single notification.
        for (const FakeProcess& p : processes)
            appeared = appeared || (p.input && before.count(p.id) == 0);
        processes_ = std::move(processes);
    }
    if (appeared) holderNotices_.notify();
}

AudioHal::HolderToken FakeAudioHal::addHolderObserver(std::function<void()> appeared) {
    return holderNotices_.add(std::move(appeared));
}

void FakeAudioHal::removeHolderObserver(HolderToken token) {
    holderNotices_.remove(token);
}

void FakeAudioHal::setDevices(std::vector<FakeDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

// Only the generation number moves; the scripted processes and devices stay as they were.
void FakeAudioHal::restartServer() {
    std::lock_guard lock(mutex_);
    ++generation_;
}

// Device 0 stands for no default: the property read then fails instead of returning 0.
void FakeAudioHal::setDefaultOutputDevice(AudioObjectID device) {
    std::lock_guard lock(mutex_);
    defaultOutput_ = device;
}

// The size query and the data read fail independently, so a test can let the size succeed and
// break the read that follows it.
void FakeAudioHal::failProcessListSize(bool fail) {
    std::lock_guard lock(mutex_);
    failListSize_ = fail;
}

void FakeAudioHal::failProcessListData(bool fail) {
    std::lock_guard lock(mutex_);
    failListData_ = fail;
}

// The pid is always set here; a test of a process without one must clear it on the result.
// Devices, texts and failing selectors keep their defaults and are filled in afterwards.
FakeProcess FakeAudioHal::process(AudioObjectID id, int32_t pid, std::string bundle, bool input,
                                  bool output) {
    FakeProcess p;
    p.id = id;
    p.pid = pid;
    p.bundle = std::move(bundle);
    p.input = input;
    p.output = output;
    return p;
}

// A copy, so the result stays fixed while other threads go on reading. Refused reads are in it
// too.
std::vector<HalRead> FakeAudioHal::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

void FakeAudioHal::clearReads() {
    std::lock_guard lock(mutex_);
    reads_.clear();
}

// Call with `mutex_` held. The pointer leads into `processes_` and dies when setProcesses replaces
// the list, so it must not outlive the lock. With duplicate ids the first entry wins.
const FakeProcess* FakeAudioHal::findProcess(AudioObjectID id) const {
    for (const auto& p : processes_) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

// Both the size query and the data read get their ids here, so they agree as long as the script
// does not change in between. Call with `mutex_` held and `out` empty: the process list is
// appended to it.
OSStatus FakeAudioHal::arrayOf(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::vector<AudioObjectID>& out) {
    if (object == kAudioObjectSystemObject &&
        address.selector == kAudioHardwarePropertyProcessObjectList) {
        for (const auto& p : processes_)
            out.push_back(p.id);
        return kAudioHardwareNoError;
    }
    if (address.selector == kAudioProcessPropertyDevices) {
        const FakeProcess* p = findProcess(object);
        if (p == nullptr) return kAudioHardwareBadObjectError;
        // A process has separate device lists for output and input, so any other scope is refused,
        // even when the selector is also scripted to fail.
        if (address.scope != kAudioObjectPropertyScopeOutput &&
            address.scope != kAudioObjectPropertyScopeInput) {
            return kAudioHardwareUnknownPropertyError;
        }
        // Failures are keyed by selector alone: a failing device list fails for both scopes.
        if (p->failing.count(address.selector) != 0) return kAudioHardwareUnspecifiedError;
        out = address.scope == kAudioObjectPropertyScopeOutput ? p->devices : p->inputDevices;
        return kAudioHardwareNoError;
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus FakeAudioHal::getPropertyDataSize(AudioObjectID object,
                                           const AudioObjectPropertyAddress& address,
                                           uint32_t& dataSize) {
    std::lock_guard lock(mutex_);
    // Recorded before any check and with the size the caller passed in, so the log shows failed
    // reads and the original request.
    reads_.push_back({object, address, dataSize});
    if (object == kAudioObjectSystemObject &&
        address.selector == kAudioHardwarePropertyProcessObjectList && failListSize_) {
        return kAudioHardwareUnspecifiedError;
    }
    std::vector<AudioObjectID> ids;
    OSStatus status = arrayOf(object, address, ids);
    if (status != kAudioHardwareNoError) return status;
    dataSize = uint32_t(ids.size() * sizeof(AudioObjectID));
    return kAudioHardwareNoError;
}

OSStatus FakeAudioHal::getPropertyData(AudioObjectID object,
                                       const AudioObjectPropertyAddress& address,
                                       uint32_t& dataSize, void* data) {
    std::lock_guard lock(mutex_);
    reads_.push_back({object, address, dataSize});
    const uint32_t sel = address.selector;
    if (sel == kAudioHardwarePropertyProcessObjectList || sel == kAudioProcessPropertyDevices) {
        if (sel == kAudioHardwarePropertyProcessObjectList && failListData_) {
            return kAudioHardwareUnspecifiedError;
        }
        std::vector<AudioObjectID> ids;
        OSStatus status = arrayOf(object, address, ids);
        if (status != kAudioHardwareNoError) return status;
        // A buffer too small for the list gets the ids that fit, and the call still succeeds. With
        // three 4-byte ids and 10 bytes of room, n is 2 and `dataSize` comes back as 8. A list
        // that grew after the size query is therefore cut, not refused.
        uint32_t n = std::min<uint32_t>(uint32_t(ids.size()), dataSize / sizeof(AudioObjectID));
        // An empty vector may have a null data pointer, which memcpy does not accept even for zero
        // bytes.
        if (n > 0) std::memcpy(data, ids.data(), n * sizeof(AudioObjectID));
        dataSize = n * uint32_t(sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    // The properties of the system object are answered before the process lookup, which would turn
    // its id down as an unknown process.
    if (object == kAudioObjectSystemObject && sel == kAudioHardwarePropertyServerGeneration) {
        return copyOut(&generation_, sizeof(generation_), dataSize, data);
    }
    if (object == kAudioObjectSystemObject && sel == kAudioHardwarePropertyDefaultOutputDevice) {
        if (defaultOutput_ == 0) return kAudioHardwareUnspecifiedError;
        return copyOut(&defaultOutput_, sizeof(defaultOutput_), dataSize, data);
    }
    const FakeProcess* p = findProcess(object);
    if (p == nullptr) return kAudioHardwareBadObjectError;
    // Scripted failures come after the object check and before the selector is examined, so an
    // unknown process reports a bad object whatever the selector.
    if (p->failing.count(sel) != 0) return kAudioHardwareUnspecifiedError;
    if (sel == kAudioProcessPropertyPID) {
        if (!p->pid) return kAudioHardwareUnspecifiedError;
        int32_t pid = *p->pid;
        return copyOut(&pid, sizeof(pid), dataSize, data);
    }
    if (sel == kAudioProcessPropertyIsRunningInput || sel == kAudioProcessPropertyIsRunningOutput) {
        // Flags travel as a 32-bit 1 or 0, so the caller's buffer needs four bytes; a one-byte
        // bool gets the size error.
        uint32_t v = (sel == kAudioProcessPropertyIsRunningInput ? p->input : p->output) ? 1 : 0;
        return copyOut(&v, sizeof(v), dataSize, data);
    }
    if (sel == kTernProcessPropertyOutputMuted) {
        uint32_t v = p->outputMuted ? 1 : 0;
        return copyOut(&v, sizeof(v), dataSize, data);
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus FakeAudioHal::getPropertyString(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         uint32_t dataSize, std::optional<std::string>& value) {
    std::lock_guard lock(mutex_);
    reads_.push_back({object, address, dataSize});
    // The size must match exactly, larger ones are refused too, and it is checked first: a wrong
    // size is reported even for an unknown object.
    if (dataSize != kStringRefSize) return kAudioHardwareBadPropertySizeError;
    if (address.selector == kAudioProcessPropertyBundleID) {
        const FakeProcess* p = findProcess(object);
        if (p == nullptr) return kAudioHardwareBadObjectError;
        if (p->failing.count(address.selector) != 0) return kAudioHardwareUnspecifiedError;
        value = p->bundle;
        return kAudioHardwareNoError;
    }
    if (address.selector == kTernProcessPropertyAppName ||
        address.selector == kTernProcessPropertyBinary ||
        address.selector == kTernProcessPropertyPortalAppId ||
        address.selector == kTernProcessPropertyAppId) {
        const FakeProcess* p = findProcess(object);
        if (p == nullptr) return kAudioHardwareBadObjectError;
        if (p->failing.count(address.selector) != 0) return kAudioHardwareUnspecifiedError;
        auto it = p->texts.find(address.selector);
        // A text that was not scripted is a success that leaves `value` as the caller passed it.
        // Callers have to pass an empty optional to recognise a missing text.
        if (it != p->texts.end()) value = it->second;
        return kAudioHardwareNoError;
    }
    if (address.selector == kAudioDevicePropertyDeviceUID) {
        // UIDs are looked up among the devices only, so a process id is a bad object here. A known
        // device without a UID gives a different error from an unknown device.
        for (const auto& d : devices_) {
            if (d.id != object) continue;
            if (!d.uid) return kAudioHardwareUnspecifiedError;
            value = d.uid;
            return kAudioHardwareNoError;
        }
        return kAudioHardwareBadObjectError;
    }
    return kAudioHardwareUnknownPropertyError;
}

// ---- FakeTapService ----

void FakeTapService::failStep(TapStep step, OSStatus status) {
    std::lock_guard lock(mutex_);
    // Status 0 removes the failure, so the step works again.
    if (status == 0) {
        failures_.erase(step);
    } else {
        failures_[step] = status;
    }
}

void FakeTapService::setFormat(const AudioStreamBasicDescription& format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}

// Call with `mutex_` held. The entry is not used up: the step fails on every call until failStep
// clears it. Callers test the result as a condition, which works because kAudioHardwareNoError is
// 0.
OSStatus FakeTapService::failure(TapStep step) const {
    auto it = failures_.find(step);
    return it == failures_.end() ? kAudioHardwareNoError : it->second;
}

std::vector<std::string> FakeTapService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeTapService::clearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// Taps created and not yet destroyed; with liveAggregates and liveProcs, a count above 0 after a
// teardown shows what was left behind.
size_t FakeTapService::liveTaps() const {
    std::lock_guard lock(mutex_);
    return taps_.size();
}

size_t FakeTapService::liveAggregates() const {
    std::lock_guard lock(mutex_);
    return aggregates_.size();
}

size_t FakeTapService::liveProcs() const {
    std::lock_guard lock(mutex_);
    return procs_.size();
}

bool FakeTapService::running() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, proc] : procs_) {
        if (proc.running) return true;
    }
    return false;
}

std::optional<TapDescription> FakeTapService::lastTap() const {
    std::lock_guard lock(mutex_);
    return lastTap_;
}

std::optional<AggregateDeviceDescription> FakeTapService::lastAggregate() const {
    std::lock_guard lock(mutex_);
    return lastAggregate_;
}

// Plays the device's IO thread: hands one buffer to every running proc, on the caller's thread,
// and returns how many were called, 0 when nothing runs.
int FakeTapService::deliver(const AudioBufferList& input, double inputMs) {
    std::vector<AudioDeviceIOBlock> blocks;
    {
        // The blocks are copied under the lock and called without it, since a block may stop or
        // destroy its own proc, which locks `mutex_`. A proc stopped by an earlier block of the
        // same round is still called.
        std::lock_guard lock(mutex_);
        for (const auto& [id, proc] : procs_) {
            if (proc.running) blocks.push_back(proc.block);
        }
    }
    for (auto& block : blocks)
        block(input, inputMs);
    return int(blocks.size());
}

int FakeTapService::deliverStereo(uint32_t frames, float value) {
    // Planar stereo: two buffers of one channel each, so 480 frames make 1920 bytes per buffer.
    // The samples live only until this call returns; a block must copy what it keeps.
    std::vector<float> left(frames, value), right(frames, value);
    AudioBuffer buffers[2] = {{1, uint32_t(frames * sizeof(float)), left.data()},
                              {1, uint32_t(frames * sizeof(float)), right.data()}};
    return deliver(AudioBufferList{2, buffers});
}

OSStatus FakeTapService::createProcessTap(const TapDescription& description, AudioObjectID& tapID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("createProcessTap");
    // Stored before the failure check, so lastTap also shows the description of an attempt that
    // failed.
    lastTap_ = description;
    if (OSStatus s = failure(TapStep::CreateTap)) return s;
    // Taps, aggregates and procs draw from one counter, so an id of one kind never matches
    // another: a tap id given to destroyAggregateDevice is a bad object.
    tapID = nextId_++;
    taps_.insert(tapID);
    return kAudioHardwareNoError;
}

OSStatus FakeTapService::readTapFormat(AudioObjectID tapID, uint32_t& dataSize,
                                       AudioStreamBasicDescription& format) {
    std::lock_guard lock(mutex_);
    calls_.push_back("readTapFormat");
    if (OSStatus s = failure(TapStep::ReadFormat)) return s;
    if (taps_.count(tapID) == 0) return kAudioHardwareBadObjectError;
    if (dataSize < sizeof(format)) return kAudioHardwareBadPropertySizeError;
    format = format_;
    dataSize = sizeof(format);
    return kAudioHardwareNoError;
}

OSStatus FakeTapService::createAggregateDevice(const AggregateDeviceDescription& description,
                                               AudioObjectID& aggregateID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("createAggregateDevice");
    lastAggregate_ = description;
    if (OSStatus s = failure(TapStep::CreateAggregate)) return s;
    aggregateID = nextId_++;
    aggregates_.insert(aggregateID);
    return kAudioHardwareNoError;
}

OSStatus FakeTapService::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                        AudioDeviceIOProcID& procID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("createIOProcID");
    if (OSStatus s = failure(TapStep::CreateIOProc)) return s;
    // Procs attach only to aggregates made by this service and still alive; a tap id is refused.
    if (aggregates_.count(device) == 0) return kAudioHardwareBadObjectError;
    procID = nextId_++;
    procs_[procID] = Proc{device, std::move(block), false};
    return kAudioHardwareNoError;
}

OSStatus FakeTapService::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("startDevice");
    if (OSStatus s = failure(TapStep::StartDevice)) return s;
    auto it = procs_.find(procID);
    // The proc must belong to the device named, so a mix-up between two aggregates fails instead
    // of starting the wrong one.
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    it->second.running = true;
    return kAudioHardwareNoError;
}

// Stopping and destroying have no scripted failures; they fail only for ids that are unknown or do
// not belong together.
OSStatus FakeTapService::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("stopDevice");
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    it->second.running = false;
    return kAudioHardwareNoError;
}

OSStatus FakeTapService::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("destroyIOProcID");
    auto it = procs_.find(procID);
    if (it == procs_.end() || it->second.device != device) return kAudioHardwareBadObjectError;
    // A running proc can be destroyed without a stop. Whether the stop came first shows only in
    // the order of `calls_`.
    procs_.erase(it);
    return kAudioHardwareNoError;
}

OSStatus FakeTapService::destroyAggregateDevice(AudioObjectID aggregateID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("destroyAggregateDevice");
    // erase returns how many entries it removed, so a second destroy of the same id is a bad
    // object. Procs made on the aggregate stay in `procs_`, and liveProcs goes on counting them.
    return aggregates_.erase(aggregateID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus FakeTapService::destroyProcessTap(AudioObjectID tapID) {
    std::lock_guard lock(mutex_);
    calls_.push_back("destroyProcessTap");
    return taps_.erase(tapID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// ---- FakeInputService ----

FakeInputService::FakeInputService() {
    format_.sampleRate = 48000.0;
    format_.channels = 1;
    format_.interleaved = false;
    format_.sampleType = SampleType::Float32;
}

void FakeInputService::setFormat(const PcmFormat& format) {
    std::lock_guard lock(mutex_);
    format_ = format;
}

void FakeInputService::setInputs(std::vector<InputSource> inputs, std::string defaultUid) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
    defaultInput_ = std::move(defaultUid);
}

std::string FakeInputService::selected() const {
    std::lock_guard lock(mutex_);
    return selected_;
}

void FakeInputService::selectInput(const std::string& uid) {
    std::lock_guard lock(mutex_);
    calls_.push_back("selectInput");
    selected_ = uid;
}

InputSource FakeInputService::currentInput() {
    std::lock_guard lock(mutex_);
    // The selected input wins, then the default. A selection that is not in the list, as after
    // unplugging, falls through to the default; if neither is present the result is a blank
    // source.
    for (const std::string& uid : {selected_, defaultInput_}) {
        if (uid.empty()) continue;
        for (const InputSource& input : inputs_) {
            if (input.uid == uid) return input;
        }
    }
    return {};
}

std::vector<InputSourceInfo> FakeInputService::inputSources() {
    std::lock_guard lock(mutex_);
    std::vector<InputSourceInfo> out;
    for (const InputSource& input : inputs_) {
        // The one scripted format is reported for every source, whichever is selected.
        out.push_back({input, input.uid == defaultInput_, format_.channels, format_.sampleRate});
    }
    return out;
}

// The error stays in force for each later start; an empty string lets starts succeed again.
void FakeInputService::failStart(std::string error) {
    std::lock_guard lock(mutex_);
    startError_ = std::move(error);
}

void FakeInputService::fireConfigurationChange() {
    std::vector<std::function<void()>> observers;
    {
        // Copied first, called unlocked: an observer may remove itself or restart the service,
        // both of which lock `mutex_`. One removed during the round can still get this last call.
        std::lock_guard lock(mutex_);
        for (const auto& [token, fn] : observers_)
            observers.push_back(fn);
    }
    for (auto& fn : observers)
        fn();
}

bool FakeInputService::deliver(const PcmBuffer& buffer, double firstFrameMs) {
    InputTapBlock block;
    {
        std::lock_guard lock(mutex_);
        // Audio flows only with a tap installed and the service started, in either order. False
        // tells the test that nobody received the buffer.
        if (!running_ || !tapInstalled_) return false;
        // The copy keeps the block alive if removeTap runs during the call below.
        block = block_;
    }
    block(buffer, firstFrameMs);
    return true;
}

bool FakeInputService::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool FakeInputService::tapInstalled() const {
    std::lock_guard lock(mutex_);
    return tapInstalled_;
}

uint32_t FakeInputService::tapBufferFrames() const {
    std::lock_guard lock(mutex_);
    return bufferFrames_;
}

PcmFormat FakeInputService::tapFormat() const {
    std::lock_guard lock(mutex_);
    return tapFormat_;
}

size_t FakeInputService::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

// Counts attempts, including those that failed.
int FakeInputService::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

std::vector<std::string> FakeInputService::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

PcmFormat FakeInputService::inputFormat() {
    std::lock_guard lock(mutex_);
    calls_.push_back("inputFormat");
    return format_;
}

void FakeInputService::installTap(uint32_t bufferFrames, const PcmFormat& format,
                                  InputTapBlock block) {
    std::lock_guard lock(mutex_);
    calls_.push_back("installTap");
    bufferFrames_ = bufferFrames;
    // The requested format is only recorded for tapFormat; it is not compared with the input's
    // format.
    tapFormat_ = format;
    block_ = std::move(block);
    tapInstalled_ = true;
}

void FakeInputService::onStart(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onStart_ = std::move(hook);
}

bool FakeInputService::start(std::string& error) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook runs unlocked and before the start is logged or judged, so it can change the
        // service in mid-start: a failStart made inside it already fails this very start.
        hook = onStart_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    calls_.push_back("start");
    ++starts_;
    if (!startError_.empty()) {
        error = startError_;
        return false;
    }
    running_ = true;
    return true;
}

void FakeInputService::stop() {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    // The tap stays installed, so a later start resumes delivery to the same block.
    running_ = false;
}

void FakeInputService::removeTap() {
    std::lock_guard lock(mutex_);
    calls_.push_back("removeTap");
    tapInstalled_ = false;
    // Dropping the block releases whatever it captured.
    block_ = nullptr;
}

InputService::ObserverToken FakeInputService::addConfigurationObserver(
    std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    // Each registration gets its own token, so the same function added twice is called twice and
    // removed separately. Removing an unknown token does nothing.
    ObserverToken token = nextToken_++;
    observers_[token] = std::move(changed);
    return token;
}

void FakeInputService::removeConfigurationObserver(ObserverToken token) {
    std::lock_guard lock(mutex_);
    observers_.erase(token);
}

// ---- FakePermissionService ----

FakePermissionService::~FakePermissionService() {
    // Destroying a joinable std::thread ends the program, so each one is joined. This also means
    // that every `done` callback has returned before the service is gone.
    std::lock_guard lock(mutex_);
    for (auto& t : threads_)
        t.join();
}

void FakePermissionService::requestMicAccess(std::function<void(bool granted)> done) {
    std::lock_guard lock(mutex_);
    // The answer is fixed at the time of the request; changing `mic` later does not affect it. Any
    // value other than "granted" is a refusal.
    bool granted = mic == "granted";
    // The answer arrives on another thread, possibly before this call returns, so `done` must not
    // count on running on the caller's thread.
    threads_.emplace_back([done = std::move(done), granted] { done(granted); });
}

}  // namespace tern::testing
