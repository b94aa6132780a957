// The test backend: HAL reads, taps and the microphone over the generated world, and the graph
// thread that plays it.
#include "platform/testaudio/test_backend.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/clock.h"

namespace tern::testaudio {

namespace {

// About 21.33 ms. Buffer stamps use this double, while wake-up times use the integer arithmetic of
// cyclesNs.
constexpr double kQuantumMs = 1000.0 * kQuantumFrames / kTestRate;
// Nanoseconds of `cycles` cycles, exact: 1024 frames at 48 kHz are 64000000/3 ns.
constexpr int64_t cyclesNs(int64_t cycles) {
    // Multiplying before dividing rounds the total once instead of rounding each cycle: three
    // cycles give exactly 64000000 ns, while three times cyclesNs(1) would give 63999999.
    return cycles * 64000000 / 3;
}
// A graph thread held up longer than this drops the cycles it missed, as a server does on an
// overrun: the timestamps of the next buffers show the hole.
constexpr int64_t kMaxCatchUpCycles = 8;
// Clicks are placed this many cycles ahead, so that the graph thread has not passed them yet.
constexpr int64_t kClickLeadCycles = 5;
constexpr float kClick = 0.9f;

// Reads the same clock that sleepUntilNs waits on, so runGraph can subtract a deadline from it to
// learn how late it woke.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The deadline is absolute, so a wait cut short by a signal resumes with the same `ts` and does
// not grow. A deadline already past returns at once, which is what lets runGraph catch up.
void sleepUntilNs(int64_t ns) {
    timespec ts{};
    ts.tv_sec = time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// `dataSize` is the caller's room on entry and the bytes written on success. A value that does not
// fit whole is refused, and `dataSize` is then left as it was.
OSStatus copyOut(const void* src, uint32_t size, uint32_t& dataSize, void* data) {
    if (dataSize < size || data == nullptr) return kAudioHardwareBadPropertySizeError;
    std::memcpy(data, src, size);
    dataSize = size;
    return kAudioHardwareNoError;
}

// Unlike copyOut, a short buffer is no error: the list is cut to the whole ids that fit, so room
// for two and a half ids takes two. The list can grow between the caller's size query and this
// read, as the lock is released in between.
OSStatus copyIds(const std::vector<AudioObjectID>& ids, uint32_t& dataSize, void* data) {
    const uint32_t n = std::min<uint32_t>(uint32_t(ids.size()), dataSize / sizeof(AudioObjectID));
    if (n > 0) std::memcpy(data, ids.data(), n * sizeof(AudioObjectID));
    dataSize = n * uint32_t(sizeof(AudioObjectID));
    return kAudioHardwareNoError;
}

// The index of the sample at `atMs` in a cycle that starts at `firstMs`, if it lies in it.
std::optional<uint32_t> sampleIn(double atMs, double firstMs) {
    // Rounding absorbs the small errors of times computed in doubles; at 48 kHz a click 0.5 ms
    // into the cycle gives index 24. The range is checked before the cast, since a negative value
    // has no unsigned counterpart.
    const double index = std::round((atMs - firstMs) * kTestRate / 1000.0);
    if (index < 0.0 || index >= double(kQuantumFrames)) return std::nullopt;
    return uint32_t(index);
}

// Each source has a talker of its own, so that a test can tell which one was recorded.
VoiceParams sourceVoice(size_t index) {
    // Sources past the first share the first three values and differ from one another only in the
    // last, 100 + index.
    return VoiceParams{index == 0 ? 190.0f : 240.0f, index == 0 ? 0.01f : 0.017f, 0.0005f,
                       uint32_t(100 + index)};
}

}  // namespace

TestAudio::TestAudio()
    : world_(initialWorld()),
      callVoice_(VoiceParams{115.0f, 0.1f, 0.0002f, 7}),
      callBuffer_(kQuantumFrames),
      left_(kQuantumFrames),
      right_(kQuantumFrames) {
    // The state below is shared between the graph thread and the callers' threads, and `mutex_`
    // guards it. The graph thread is started last, when voices, buffers and the first cycle's time
    // are in place.
    MutexLock lock(mutex_);
    // Voice and buffer i belong to world_.sources[i]. deliverMic finds the buffer by the source's
    // index, so the order of the sources has to stay as it is here.
    for (size_t i = 0; i < world_.sources.size(); ++i) {
        sourceVoices_.emplace_back(sourceVoice(i));
        sourceBuffers_.emplace_back(kQuantumFrames);
    }
    // The baseline inputChanged compares with; without it the first action of any kind could be
    // reported as a change of input.
    lastInput_ = sourceRead(world_, selected_);
    const int64_t startNs = monotonicNs();
    // The same `startNs` goes to runGraph, so a click requested before the first cycle is placed
    // on the time line the buffers will be stamped with.
    nextCycleMs_ = monoMsOfMonotonicNs(startNs);
    graph_.async([this, startNs] { runGraph(startNs); });
}

TestAudio::~TestAudio() {
    quit_ = true;
    // The graph queue's destructor waits for its loop, which sees `quit_` within a cycle.
}

// ---- the graph thread ----

// Each cycle is handed over when its last frame has passed, stamped with the graph clock: the
// start time plus the frames before it, so the timestamps advance by exactly the samples sent.
void TestAudio::runGraph(int64_t startNs) {
    const double startMs = monoMsOfMonotonicNs(startNs);
    int64_t cycles = 0;
    while (!quit_.load()) {
        // Cycle 0 covers the first quantum after the start, so it is due one quantum after
        // `startNs` but stamped with `startNs` itself.
        const int64_t dueNs = startNs + cyclesNs(cycles + 1);
        sleepUntilNs(dueNs);
        // Whole cycles of lateness. Up to the limit, the missed cycles are played one after
        // another without sleeping, since their deadlines have passed. Nine cycles late at cycle 0
        // jumps to cycle 9, whose deadline has also just passed, so it goes out at once with its
        // own stamp.
        const int64_t behind = (monotonicNs() - dueNs) / cyclesNs(1);
        // Taken after the sleep, so that other threads can read and change the world between
        // cycles.
        MutexLock lock(mutex_);
        if (behind > kMaxCatchUpCycles) {
            cycles += behind;
        } else {
            // Computed from the cycle count and not by adding up quanta, so rounding errors do not
            // pile up over a long run.
            cycle(startMs + double(cycles) * kQuantumMs);
            ++cycles;
        }
        // The stamp of the cycle that runs next, from which apply places a click. It is updated
        // under the same lock as the cycle, so apply never sees a time already played.
        nextCycleMs_ = startMs + double(cycles) * kQuantumMs;
    }
}

void TestAudio::cycle(double firstMs) {
    // The call and all the sources render before anything decides who receives them. The voices
    // therefore stay in step with each other through mutes, stalls and an absent server.
    callVoice_.render(callBuffer_.data(), kQuantumFrames);
    for (size_t i = 0; i < sourceVoices_.size(); ++i)
        sourceVoices_[i].render(sourceBuffers_[i].data(), kQuantumFrames);
    // A click goes onto what the stream delivers, whatever the sound under it (muted or not).
    // One that an overrun skipped is dropped.
    auto clickNow = [firstMs](std::optional<double>& atMs) -> std::optional<uint32_t> {
        if (!atMs) return std::nullopt;
        auto at = sampleIn(*atMs, firstMs);
        // A click is used up once it is placed or its time has gone by; one still ahead stays
        // pending for a later cycle.
        if (at || *atMs < firstMs) atMs.reset();
        return at;
    };
    // Both clicks are looked up before the server check, so one that falls due while the server is
    // away is lost and does not sound late after its return.
    const std::optional<uint32_t> callClick = clickNow(callClickMs_);
    const std::optional<uint32_t> micClick = clickNow(micClickMs_);
    if (!world_.serverUp) return;
    deliverTaps(firstMs, callClick);
    deliverMic(firstMs, micClick);
}

void TestAudio::deliverTaps(double firstMs, std::optional<uint32_t> click) {
    if (aggregates_.empty()) return;
    const std::vector<TestProcessRow> procs = rows();
    for (auto& [id, agg] : aggregates_) {
        // The generation was recorded by startDevice. After a server restart it no longer matches,
        // and the aggregate stays silent until it is started again.
        if (!agg.running || !agg.block || agg.generation != world_.generation) continue;
        bool heard = false;
        // `left_` is scratch shared by all the aggregates, so each one starts its mix from zeros.
        std::fill(left_.begin(), left_.end(), 0.0f);
        for (const TestProcessRow& p : procs) {
            if (!p.audible) continue;
            // As on PipeWire, a new process of a tapped application is heard as it appears.
            const bool tapped = agg.pids.count(p.pid) != 0 || agg.bundles.count(p.bundle()) != 0;
            // A global tap's list names what to leave out, and it hears only processes that play
            // to its clock device. Any other tap hears just the listed processes, whatever sink
            // they play to. With clock "A", a global tap skips a listed process on "A" and an
            // unlisted one on "B".
            if (agg.global ? (tapped || p.sink != agg.clock) : !tapped) continue;
            heard = true;
            // A silent process still counts as heard: the tap gets buffers of zeros, where a call
            // with no audible process gives it no buffers at all.
            if (p.silent) continue;
            // Every audible process plays the same call signal, so two of them heard by one tap
            // double its amplitude. The sum is not clipped.
            for (uint32_t n = 0; n < kQuantumFrames; ++n)
                left_[n] += callBuffer_[n];
        }
        // Nothing that plays: the tap's stream is not scheduled, as on a real graph.
        if (!heard) continue;
        // A sandbox without the permission reads other applications' playback as silence.
        if (world_.systemAudioPermission == "denied") std::fill(left_.begin(), left_.end(), 0.0f);
        // Overwrites the sample after mixing and after the permission check, so its value is
        // exactly kClick however many processes were added up. Each aggregate that gets a buffer
        // in this cycle carries the click.
        if (click) left_[*click] = kClick;
        std::copy(left_.begin(), left_.end(), right_.begin());
        const uint32_t bytes = kQuantumFrames * sizeof(float);
        const AudioBuffer buffers[2] = {{1, bytes, left_.data()}, {1, bytes, right_.data()}};
        // The block runs on the graph thread with `mutex_` held. The planes it is given are
        // overwritten for the next aggregate, so it must copy what it keeps.
        agg.block(AudioBufferList{2, buffers}, firstMs);
    }
}

void TestAudio::deliverMic(double firstMs, std::optional<uint32_t> click) {
    // Repacks cycles of 1024 frames into buffers of `bufferFrames`, keeping the remainder for the
    // next cycle. With 480, the first cycle yields two buffers and leaves 64 frames; the second
    // makes that 1088, which is two more buffers and 128 left.
    Mic& mic = mic_;
    if (!mic.running || !mic.block || mic.generation != world_.generation) return;
    const TestSource* source = nullptr;
    size_t index = 0;
    for (size_t i = 0; i < world_.sources.size(); ++i) {
        // Looks for the source recorded by start and not for the current selection: a new
        // selection does not redirect a running stream, which moves only when it is restarted.
        if (world_.sources[i].name == mic.reading) {
            source = &world_.sources[i];
            index = i;
        }
    }
    // Its source gone, the stream is unlinked: nothing arrives until a restart. A stalled source
    // sends nothing while it stays linked.
    if (source == nullptr || !source->plugged || source->stalled) return;
    // Frames collected before a hole (a stall, an overrun) go out with their own time: the
    // buffer's stamp holds only for frames that follow each other.
    if (mic.filled > 0 &&
        std::abs(mic.firstFrameMs + 1000.0 * mic.filled / kTestRate - firstMs) > 0.5) {
        flushMic();
    }
    const float* samples = sourceBuffers_[index].data();
    const uint32_t channels = mic.format.channels;
    const uint32_t cap = mic.bufferFrames;
    uint32_t done = 0;
    while (done < kQuantumFrames) {
        // The stamp is taken when a buffer receives its first frame, which may be in mid-cycle:
        // with 480-frame buffers at 48 kHz, the second buffer of the first cycle starts at firstMs
        // + 10 ms.
        if (mic.filled == 0) mic.firstFrameMs = firstMs + 1000.0 * done / kTestRate;
        // What is left of the cycle or the room left in the buffer, whichever is smaller. It is at
        // least 1, because a full buffer is emptied below and installTap keeps `bufferFrames`
        // above zero; a 0 here would loop forever.
        const uint32_t take = std::min(kQuantumFrames - done, cap - mic.filled);
        for (uint32_t c = 0; c < channels; ++c) {
            // Storage is planar, with channel c starting at c * cap: with a cap of 480, frame 64
            // of channel 1 is at 544.
            float* plane = mic.storage.data() + size_t(c) * cap + mic.filled;
            // A second channel a little quieter, so that a down-mix has work to do.
            const float scale = source->muted ? 0.0f : (c == 0 ? 1.0f : 0.9f);
            for (uint32_t n = 0; n < take; ++n)
                plane[n] = scale * samples[done + n];
            // `click` counts from the start of the cycle and `plane` from the start of this piece:
            // click 500 in a piece that starts at 480 is plane[20]. It is written unscaled into
            // each channel, so neither muting nor the quieter second channel changes it.
            if (click && *click >= done && *click < done + take) plane[*click - done] = kClick;
        }
        mic.filled += take;
        done += take;
        if (mic.filled == cap) {
            const void* planes[PcmBuffer::kMaxPlanes];
            for (uint32_t c = 0; c < channels; ++c)
                planes[c] = mic.storage.data() + size_t(c) * cap;
            PcmBuffer buffer = PcmBuffer::wrap(mic.format, cap, planes, channels);
            // Called with `mutex_` held. The storage is refilled from its beginning right after,
            // so the block must copy what it keeps.
            if (buffer.planeCount() != 0) mic.block(buffer, mic.firstFrameMs);
            mic.filled = 0;
        }
    }
}

// The frames of a partly filled buffer were captured too: they go out when the stream ends.
void TestAudio::flushMic() {
    Mic& mic = mic_;
    const uint32_t channels = mic.format.channels;
    // The channel count is checked because `planes` has a fixed size. Callers hold `mutex_`;
    // without a block or with no valid channel count the frames are simply discarded.
    if (mic.filled > 0 && mic.block && channels > 0 && channels <= PcmBuffer::kMaxPlanes) {
        const void* planes[PcmBuffer::kMaxPlanes];
        for (uint32_t c = 0; c < channels; ++c)
            planes[c] = mic.storage.data() + size_t(c) * mic.bufferFrames;
        // The planes still lie `bufferFrames` apart in the storage; only the length handed over
        // shrinks to `filled`.
        PcmBuffer buffer = PcmBuffer::wrap(mic.format, mic.filled, planes, channels);
        if (buffer.planeCount() != 0) mic.block(buffer, mic.firstFrameMs);
    }
    mic.filled = 0;
}

// ---- HAL reads ----

std::vector<TestProcessRow> TestAudio::rows() const {
    // Built anew from the world on each call, so a caller needing several facts that agree takes
    // one copy under one lock.
    return processRows(world_);
}

// The result points into `procs`, so the vector has to outlive it; null means that no such process
// exists now.
const TestProcessRow* TestAudio::findRow(const std::vector<TestProcessRow>& procs,
                                         AudioObjectID id) const {
    for (const auto& p : procs) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

std::optional<std::string> TestAudio::deviceUID(AudioObjectID id) const {
    for (size_t i = 0; i < world_.sinks.size(); ++i) {
        if (id == kSinkBase + i) return world_.sinks[i].name;
    }
    for (size_t i = 0; i < world_.sources.size(); ++i) {
        // An unplugged source keeps its index, so the ids of the others do not shift, but its own
        // id resolves to nothing.
        if (id == kSourceBase + i && world_.sources[i].plugged) return world_.sources[i].name;
    }
    return std::nullopt;
}

OSStatus TestAudio::getPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress& address,
                                        uint32_t& dataSize) {
    MutexLock lock(mutex_);
    if (!world_.serverUp) return kAudioHardwareNotRunningError;
    // Sizes hold only for this moment, since the lock is released before the caller comes back for
    // the data.
    const auto procs = rows();
    if (object == kAudioObjectSystemObject &&
        address.selector == kAudioHardwarePropertyProcessObjectList) {
        dataSize = uint32_t(procs.size() * sizeof(AudioObjectID));
        return kAudioHardwareNoError;
    }
    // The selector is judged before the object here: an unsupported selector on an unknown object
    // is reported as an unknown property, not as a bad object.
    if (address.selector != kAudioProcessPropertyDevices) return kAudioHardwareUnknownPropertyError;
    const TestProcessRow* p = findRow(procs, object);
    if (p == nullptr) return kAudioHardwareBadObjectError;
    if (address.scope == kAudioObjectPropertyScopeOutput) {
        dataSize = uint32_t(p->devices.size() * sizeof(AudioObjectID));
    } else if (address.scope == kAudioObjectPropertyScopeInput) {
        dataSize = uint32_t(p->inputDevices.size() * sizeof(AudioObjectID));
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

OSStatus TestAudio::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                    uint32_t& dataSize, void* data) {
    MutexLock lock(mutex_);
    if (!world_.serverUp) return kAudioHardwareNotRunningError;
    const uint32_t sel = address.selector;
    const auto procs = rows();
    // The system object has no process row, so it is answered before the lookup that would call it
    // a bad object.
    if (object == kAudioObjectSystemObject) {
        if (sel == kAudioHardwarePropertyProcessObjectList) {
            std::vector<AudioObjectID> ids;
            for (const auto& p : procs)
                ids.push_back(p.id);
            return copyIds(ids, dataSize, data);
        }
        if (sel == kAudioHardwarePropertyServerGeneration) {
            return copyOut(&world_.generation, sizeof(world_.generation), dataSize, data);
        }
        if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
            const AudioObjectID id = sinkId(world_, world_.defaultSink);
            return copyOut(&id, sizeof(id), dataSize, data);
        }
        return kAudioHardwareUnknownPropertyError;
    }
    const TestProcessRow* p = findRow(procs, object);
    if (p == nullptr) return kAudioHardwareBadObjectError;
    if (sel == kAudioProcessPropertyDevices) {
        if (address.scope == kAudioObjectPropertyScopeOutput)
            return copyIds(p->devices, dataSize, data);
        if (address.scope == kAudioObjectPropertyScopeInput)
            return copyIds(p->inputDevices, dataSize, data);
        return kAudioHardwareUnknownPropertyError;
    }
    if (sel == kAudioProcessPropertyPID) return copyOut(&p->pid, sizeof(p->pid), dataSize, data);
    if (sel == kAudioProcessPropertyIsRunningInput || sel == kAudioProcessPropertyIsRunningOutput) {
        // Copied into a uint32_t so that copyOut reports the size of that type, whatever type the
        // row keeps the flag in.
        const uint32_t v = (sel == kAudioProcessPropertyIsRunningInput ? p->input : p->output);
        return copyOut(&v, sizeof(v), dataSize, data);
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus TestAudio::getPropertyString(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address, uint32_t dataSize,
                                      std::optional<std::string>& value) {
    if (dataSize != kStringRefSize) return kAudioHardwareBadPropertySizeError;
    MutexLock lock(mutex_);
    if (!world_.serverUp) return kAudioHardwareNotRunningError;
    const uint32_t sel = address.selector;
    // Devices have no process row either, so their name is resolved before the process lookup. An
    // unknown device also clears `value`.
    if (sel == kAudioDevicePropertyDeviceUID) {
        value = deviceUID(object);
        return value ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
    }
    const auto procs = rows();
    const TestProcessRow* p = findRow(procs, object);
    if (p == nullptr) return kAudioHardwareBadObjectError;
    if (sel == kAudioProcessPropertyBundleID) {
        value = p->bundle();
    } else if (sel == kTernProcessPropertyAppName) {
        value = p->appName;
    } else if (sel == kTernProcessPropertyBinary) {
        value = p->binary;
    } else if (sel == kTernProcessPropertyAppId) {
        value = p->appId;
    } else if (sel == kTernProcessPropertyPortalAppId) {
        // Success with no value tells the caller that the property is known but this process has
        // none, which differs from the unknown-property error below.
        value = std::nullopt;
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
}

// ---- taps ----

bool TestAudio::tapStepFails(const char* step) const {
    // With an empty `failingTapStep` none of the step names passed here match, so nothing fails.
    return world_.failingTapStep == step;
}

OSStatus TestAudio::createProcessTap(const TapDescription& description, AudioObjectID& tapID) {
    MutexLock lock(mutex_);
    if (!world_.serverUp) return kAudioHardwareNotRunningError;
    if (tapStepFails("create")) return kAudioHardwareUnspecifiedError;
    Tap tap;
    tap.description = description;
    for (AudioObjectID id : description.processes) {
        // A process object's id is kProcessBase plus its pid, so kProcessBase + 1234 is stored as
        // 1234, the form deliverTaps compares. Ids at or below the base name no process and are
        // passed over.
        if (id > kProcessBase) tap.pids.insert(int32_t(id - kProcessBase));
    }
    tapID = nextTapId_++;
    taps_[tapID] = std::move(tap);
    return kAudioHardwareNoError;
}

OSStatus TestAudio::readTapFormat(AudioObjectID tapID, uint32_t& dataSize,
                                  AudioStreamBasicDescription& format) {
    MutexLock lock(mutex_);
    // The server is not consulted: a tap that exists has its format read even while the server is
    // away. A bad id or size is reported ahead of a failure requested by the test.
    if (taps_.count(tapID) == 0) return kAudioHardwareBadObjectError;
    if (dataSize < sizeof(format)) return kAudioHardwareBadPropertySizeError;
    if (tapStepFails("format")) return kAudioHardwareUnspecifiedError;
    format = floatStereoTapFormat(kTestRate);
    dataSize = sizeof(format);
    return kAudioHardwareNoError;
}

OSStatus TestAudio::createAggregateDevice(const AggregateDeviceDescription& description,
                                          AudioObjectID& aggregateID) {
    MutexLock lock(mutex_);
    if (!world_.serverUp) return kAudioHardwareNotRunningError;
    // Exactly one tap per aggregate is supported.
    if (tapStepFails("aggregate") || description.taps.size() != 1) {
        return kAudioHardwareUnspecifiedError;
    }
    for (const auto& [id, tap] : taps_) {
        if (tap.description.uuid != description.taps[0].uid) continue;
        // The aggregate takes copies of the tap's selection, so deliverTaps never needs the tap
        // again. Nothing is delivered until createIOProcID has given it a block and startDevice
        // has set it running.
        Aggregate agg;
        agg.tap = id;
        agg.global = tap.description.exclusive;
        agg.pids = tap.pids;
        agg.bundles.insert(tap.description.bundles.begin(), tap.description.bundles.end());
        agg.clock = description.mainSubDevice;
        aggregateID = nextAggregateId_++;
        aggregates_[aggregateID] = std::move(agg);
        return kAudioHardwareNoError;
    }
    return kAudioHardwareBadObjectError;
}

OSStatus TestAudio::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                   AudioDeviceIOProcID& procID) {
    MutexLock lock(mutex_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return kAudioHardwareBadObjectError;
    // One block per aggregate: a `procID` of 0 means the place is free, and destroyIOProcID sets
    // it back to 0 before another can be installed.
    if (it->second.procID != 0) return kAudioHardwareUnspecifiedError;
    procID = nextProcId_++;
    it->second.procID = procID;
    it->second.block = std::move(block);
    return kAudioHardwareNoError;
}

OSStatus TestAudio::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    MutexLock lock(mutex_);
    auto it = aggregates_.find(device);
    // Zero is refused explicitly, because an aggregate without a block also holds 0 and would
    // otherwise match.
    if (it == aggregates_.end() || procID == 0 || it->second.procID != procID) {
        return kAudioHardwareBadObjectError;
    }
    if (!world_.serverUp) return kAudioHardwareNotRunningError;
    if (tapStepFails("start")) return kAudioHardwareUnspecifiedError;
    it->second.running = true;
    // Ties the stream to the server as it is now; starting again after a restart renews the tie.
    it->second.generation = world_.generation;
    return kAudioHardwareNoError;
}

// The graph thread runs blocks with `mutex_` held, so once these return none runs any more.
OSStatus TestAudio::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    // The server's state is not checked on the way down, so stopping and destroying work while it
    // is away.
    MutexLock lock(mutex_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || it->second.procID != procID) return kAudioHardwareBadObjectError;
    it->second.running = false;
    return kAudioHardwareNoError;
}

OSStatus TestAudio::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    // Declared before the lock, so it is destroyed after the lock is released: whatever the block
    // captured is torn down without `mutex_` held.
    AudioDeviceIOBlock gone;
    MutexLock lock(mutex_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || procID == 0 || it->second.procID != procID) {
        return kAudioHardwareBadObjectError;
    }
    it->second.running = false;
    it->second.procID = 0;
    gone = std::move(it->second.block);
    return kAudioHardwareNoError;
}

OSStatus TestAudio::destroyAggregateDevice(AudioObjectID aggregateID) {
    MutexLock lock(mutex_);
    return aggregates_.erase(aggregateID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus TestAudio::destroyProcessTap(AudioObjectID tapID) {
    MutexLock lock(mutex_);
    return taps_.erase(tapID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// ---- the microphone ----

void TestAudio::selectInput(const std::string& uid) {
    MutexLock lock(mutex_);
    selected_ = uid;
    // The caller restarts on the new input itself: no notice for the change it made.
    lastInput_ = sourceRead(world_, selected_);
}

InputSource TestAudio::currentInput() {
    MutexLock lock(mutex_);
    // The source that would be read now, which can differ from the one a running stream reads
    // until it is restarted. With none to read, the result is empty.
    const TestSource* source = findSource(world_, sourceRead(world_, selected_));
    if (source == nullptr) return {};
    return {source->name, source->description};
}

std::vector<InputSourceInfo> TestAudio::inputSources() {
    MutexLock lock(mutex_);
    std::vector<InputSourceInfo> out;
    if (!world_.serverUp) return out;
    // The default is the one read without a selection: the configured one, or its stand-in.
    const std::string fallback = sourceRead(world_, std::string());
    for (const TestSource& source : world_.sources) {
        if (!source.plugged) continue;
        InputSourceInfo info;
        info.source = {source.name, source.description};
        info.isDefault = source.name == fallback;
        info.channels = source.channels;
        info.sampleRate = kTestRate;
        out.push_back(std::move(info));
    }
    return out;
}

PcmFormat TestAudio::inputFormat() {
    MutexLock lock(mutex_);
    PcmFormat f;
    f.sampleType = SampleType::Float32;
    f.interleaved = false;
    const TestSource* source = findSource(world_, sourceRead(world_, selected_));
    // Without a source only the sample type and layout are filled in; channels and rate keep their
    // defaults.
    if (source == nullptr) return f;
    f.channels = source->channels;
    f.sampleRate = kTestRate;
    return f;
}

void TestAudio::installTap(uint32_t bufferFrames, const PcmFormat& format, InputTapBlock block) {
    MutexLock lock(mutex_);
    // The old block gets its remaining frames before it is replaced.
    if (mic_.running) flushMic();
    Mic mic;
    mic.installed = true;
    // With zero frames deliverMic could never fill a buffer and would not leave its loop.
    mic.bufferFrames = std::max<uint32_t>(bufferFrames, 1);
    mic.format = format;
    // deliverMic writes one plane of floats per channel, so the layout and sample type are imposed
    // whatever the caller passed, and the channels are capped to what its array of planes holds.
    mic.format.interleaved = false;
    mic.format.sampleType = SampleType::Float32;
    mic.format.channels = std::min<uint32_t>(format.channels, PcmBuffer::kMaxPlanes);
    mic.block = std::move(block);
    mic.storage.assign(size_t(mic.bufferFrames) * mic.format.channels, 0.0f);
    // Replaces the whole state, including the source and generation recorded by start, so start
    // has to follow.
    mic_ = std::move(mic);
}

bool TestAudio::start(std::string& error) {
    MutexLock lock(mutex_);
    const std::string source = sourceRead(world_, selected_);
    if (!mic_.installed || source.empty() || mic_.format.channels == 0) {
        error = "no input device";
        return false;
    }
    // A running stream is left as it is, with its old source and generation; moving it to another
    // source or reviving it after a server restart takes a stop first.
    if (mic_.running) return true;
    mic_.running = true;
    mic_.reading = source;
    mic_.generation = world_.generation;
    mic_.noticed = false;
    mic_.filled = 0;
    // The stream now reads this source, so inputChanged must not report it as news.
    lastInput_ = source;
    return true;
}

void TestAudio::stop() {
    MutexLock lock(mutex_);
    // The last partial buffer is delivered on the caller's thread, before stop returns.
    if (mic_.running) flushMic();
    mic_.running = false;
}

void TestAudio::removeTap() {
    // Outlives the lock, as in destroyIOProcID, so the block's captures are destroyed after it is
    // released.
    InputTapBlock gone;
    MutexLock lock(mutex_);
    if (mic_.running) flushMic();
    gone = std::move(mic_.block);
    mic_ = Mic{};
}

bool TestAudio::inputChanged() {
    // Called with `mutex_` held. It changes state as it answers, so each action may ask only once.
    // A different source to read is reported even when nothing is running.
    const std::string now = sourceRead(world_, selected_);
    if (now != lastInput_) {
        lastInput_ = now;
        // Unplugging the source in use can both change the source to read and break the stream;
        // marking it here makes that one notice, not two.
        mic_.noticed = true;
        return true;
    }
    if (!mic_.running || mic_.noticed) return false;
    const TestSource* source = findSource(world_, mic_.reading);
    // A running stream is broken by a server restart, the loss of its source or a new channel
    // count. `noticed` reports this once until start clears it: after a change from 1 to 2
    // channels, the first call returns true and the next false, though the mismatch remains.
    const bool changed = mic_.generation != world_.generation || source == nullptr ||
                         !source->plugged || source->channels != mic_.format.channels;
    mic_.noticed = changed;
    return changed;
}

std::set<AudioObjectID> TestAudio::capturing() const {
    // Called with `mutex_` held; apply compares the sets from before and after an action.
    std::set<AudioObjectID> ids;
    for (const TestProcessRow& p : rows()) {
        if (p.input) ids.insert(p.id);
    }
    return ids;
}

AudioHal::HolderToken TestAudio::addHolderObserver(std::function<void()> appeared) {
    return holderNotices_.add(std::move(appeared));
}

void TestAudio::removeHolderObserver(HolderToken token) {
    holderNotices_.remove(token);
}

void TestAudio::notifyInputChanged() {
    notices_.notify();
}

InputService::ObserverToken TestAudio::addConfigurationObserver(std::function<void()> changed) {
    return notices_.add(std::move(changed));
}

void TestAudio::removeConfigurationObserver(ObserverToken token) {
    notices_.remove(token);
}

// ---- permissions ----

std::string TestAudio::micPermission() {
    MutexLock lock(mutex_);
    // As on a real server: without one nothing refuses the microphone; starting it fails.
    return world_.serverUp ? world_.micPermission : "granted";
}

std::string TestAudio::systemAudioPermission() {
    MutexLock lock(mutex_);
    return world_.serverUp ? world_.systemAudioPermission : "unknown";
}

void TestAudio::requestMicAccess(std::function<void(bool granted)> done) {
    // The answer comes later from a queue and not from within this call. The permission is read
    // when that job runs, so a change made in the meantime counts. The object must still exist
    // then.
    runOnGlobalQueueAfter(0.0,
                          [this, done = std::move(done)] { done(micPermission() == "granted"); });
}

// ---- control ----

TestActionResult TestAudio::apply(const TestAction& action) {
    TestActionResult result;
    bool notify = false;
    bool holderAppeared = false;
    {
        MutexLock lock(mutex_);
        // Taken before the world changes, to tell new holders of the microphone from those already
        // there.
        const std::set<AudioObjectID> before = capturing();
        result = applyAction(world_, action);
        // A refused action ends here, with no click placed and no observer told.
        if (!result.error.empty()) return result;
        if (action.kind == TestActionKind::Click) {
            // Five cycles past the next one, about 107 ms, on the first frame of its cycle. A
            // second click for the same stream replaces one still pending.
            const double atMs = nextCycleMs_ + double(kClickLeadCycles) * kQuantumMs;
            (action.name == "call" ? callClickMs_ : micClickMs_) = atMs;
            result.atMs = atMs;
        }
        notify = inputChanged();
        // Only ids that were not there before count, so an application that stops capturing
        // triggers no holder notice.
        for (AudioObjectID id : capturing())
            holderAppeared = holderAppeared || before.count(id) == 0;
    }
    // Observers run after the lock is released, so they can call back into methods that take it.
    if (notify) notifyInputChanged();
    if (holderAppeared) holderNotices_.notify();
    return result;
}

}  // namespace tern::testaudio
