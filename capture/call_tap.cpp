// The call tap: a process tap clocked by a private aggregate device, and the IO block on it that
// hands the tapped audio to the "call" writer.
#include "capture/call_tap.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>

#include "capture/audio_queries.h"
#include "capture/tap_io.h"
#include "platform/audio_hal.h"
#include "platform/audio_tap.h"
#include "platform/clock.h"
#include "stream/stream_writer.h"

namespace tern {

namespace {

// Builds a process tap and an aggregate device around it, then forwards each IO cycle's audio to a
// borrowed writer. Creation runs in a fixed order: choose the processes, make the tap, read its
// format and prepare the writer, make the aggregate, install the IO block, start the device. Every
// object made is recorded in one shared state block, so an early return or a stop call releases
// exactly what exists. The remaining queries reread the process list on each call and compare it
// with the processes chosen at creation.
constexpr const char* kName = "tern-recorder";

// A random (version 4) UUID in canonical upper-case text form.
std::string freshUUID() {
    static std::mutex mutex;
    // One generator serves all calls, so the lock below keeps two threads from advancing it at
    // once.
    static std::mt19937_64 gen{std::random_device{}()};
    uint64_t hi = 0;
    uint64_t lo = 0;
    {
        std::lock_guard lock(mutex);
        hi = gen();
        lo = gen();
    }
    // The version digit opens the third group, so that group always reads 4xxx. The next line
    // forces the top two bits of the fourth group to 10, so it starts with 8, 9, A or B.
    hi = (hi & ~0xF000ull) | 0x4000ull;
    lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);
    char text[37];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%04X-%012llX", unsigned(hi >> 32),
                  unsigned((hi >> 16) & 0xFFFF), unsigned(hi & 0xFFFF), unsigned(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
    return text;
}

// The PCM format of a tap's stream description, or none when it is not float audio we can wrap.
std::optional<PcmFormat> pcmFormatOf(const AudioStreamBasicDescription& d) {
    // Written as a negated comparison so that a NaN sample rate is refused along with zero and
    // negative ones.
    if (d.mFormatID != kAudioFormatLinearPCM || !(d.mSampleRate > 0.0) ||
        d.mChannelsPerFrame == 0 || d.mChannelsPerFrame > PcmBuffer::kMaxPlanes) {
        return std::nullopt;
    }
    PcmFormat f;
    f.sampleRate = d.mSampleRate;
    f.channels = d.mChannelsPerFrame;
    f.interleaved = (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
    if ((d.mFormatFlags & kAudioFormatFlagIsFloat) != 0) {
        if (d.mBitsPerChannel == 32) {
            f.sampleType = SampleType::Float32;
        } else if (d.mBitsPerChannel == 64) {
            f.sampleType = SampleType::Float64;
        } else {
            return std::nullopt;
        }
    } else if (d.mBitsPerChannel == 16) {
        f.sampleType = SampleType::Int16;
    } else if (d.mBitsPerChannel == 32) {
        f.sampleType = SampleType::Int32;
    } else {
        return std::nullopt;
    }
    return f;
}

}  // namespace

// Runs once per IO cycle. A cycle whose buffer count does not match the prepared format is dropped
// whole, because wrapping it would read planes that are not there.
void deliverTapCycle(StreamWriter* writer, const PcmFormat& format, const AudioBufferList& input,
                     double inputMs) {
    if (writer == nullptr) return;
    const size_t planes = format.planeCount();
    if (input.mBuffers == nullptr || input.mNumberBuffers != planes || planes == 0 ||
        planes > PcmBuffer::kMaxPlanes) {
        return;
    }
    // Bytes one frame takes within a single buffer. Interleaved stereo Float32 gives 4 * 2 = 8, so
    // 4096 bytes hold 512 frames; with separate planes it is 4, so the same size holds 1024.
    const size_t frameBytes = format.bytesPerSample() * (format.interleaved ? format.channels : 1);
    std::array<const void*, PcmBuffer::kMaxPlanes> data{};
    uint32_t frames = UINT32_MAX;
    for (size_t i = 0; i < planes; ++i) {
        const AudioBuffer& b = input.mBuffers[i];
        data[i] = b.mData;
        // The shortest plane sets the length, so no plane is read past its end: 2048 and 2040
        // bytes of planar Float32 give 512 and 510 frames, and 510 are used.
        frames = std::min<uint32_t>(frames, uint32_t(b.mDataByteSize / frameBytes));
    }
    if (frames == 0 || frames == UINT32_MAX) return;
    PcmBuffer buffer = PcmBuffer::wrap(format, frames, data.data(), planes);
    if (buffer.planeCount() == 0) return;
    writer->append(buffer, inputMs, monoMs());
}

// Owns what the platform made for the tap from the moment each object exists: a set-up that
// fails halfway, or throws, releases the made part in the destructor.
struct CallTap::Impl {
    explicit Impl(TapService& service) : taps(service) {}
    ~Impl() { teardown(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Stop and destroy in the order the objects were made, backwards; statuses do not matter.
    void teardown() {
        // Zeroed ids make a repeat call do nothing, which matters because an explicit stop is
        // followed by the destructors. The aggregate refers to the tap, so it goes first.
        std::lock_guard lock(mutex);
        if (aggID != 0) {
            if (procID) {
                (void)taps.stopDevice(aggID, *procID);
                (void)taps.destroyIOProcID(aggID, *procID);
            }
            (void)taps.destroyAggregateDevice(aggID);
            aggID = 0;
        }
        if (tapID != 0) {
            (void)taps.destroyProcessTap(tapID);
            tapID = 0;
        }
    }

    TapService& taps;
    std::mutex mutex;  // orders stop calls from any thread
    AudioObjectID tapID = 0;
    AudioObjectID aggID = 0;
    // Empty until an IO proc has been created, so teardown does not stop or destroy one for an
    // aggregate that never got it.
    std::optional<AudioDeviceIOProcID> procID;
    TapDescription tapDescription;
    AggregateDeviceDescription aggregateDescription;
};

CallTap::CallTap(AudioPlatform& platform, std::vector<AudioProc> tapped, bool global,
                 std::string clockUID)
    : platform_(platform),
      tapped_(std::move(tapped)),
      global_(global),
      clockUID_(std::move(clockUID)) {}

CallTap::~CallTap() {
    stop();
}

// Returns null on failure after reporting one error code through onError; the local state block
// then cleans up as it goes out of scope.
std::unique_ptr<CallTap> CallTap::create(AudioPlatform& platform, StreamWriter* writer,
                                         const std::string& mode, const AppList& apps,
                                         const ErrorHandler& onError) {
    AudioHal& hal = platform.hal;
    auto impl = std::make_unique<Impl>(platform.taps);

    std::vector<AudioProc> tapped;
    if (mode == "mic_holder") {
        tapped = callProcesses(hal, apps);
        if (tapped.empty()) {
            onError("no_mic_holder");
            return nullptr;
        }
    }
    const bool global = mode == "all";

    TapDescription& tap = impl->tapDescription;
    if (global) {
        const int32_t self = int32_t(getpid());
        // With exclusive set, the list names the processes to leave out, so the tap takes
        // everything except this process's own sound.
        for (const auto& p : audioProcesses(hal)) {
            if (p.pid == self) tap.processes.push_back(p.id);
        }
        tap.exclusive = true;
        tap.mixdown = false;
    } else {
        for (const auto& p : tapped) {
            tap.processes.push_back(p.id);
            // Each process id is kept, but a bundle is listed once: two processes sharing a bundle
            // add two ids and one bundle.
            if (!p.bundle.empty() &&
                std::find(tap.bundles.begin(), tap.bundles.end(), p.bundle) == tap.bundles.end()) {
                tap.bundles.push_back(p.bundle);
            }
        }
        tap.exclusive = false;
        tap.mixdown = true;
    }
    tap.stereo = true;
    tap.uuid = freshUUID();
    tap.isPrivate = true;
    tap.muteBehavior = CATapUnmuted;
    tap.name = kName;

    if (platform.taps.createProcessTap(tap, impl->tapID) != kAudioHardwareNoError) {
        // Whatever the failed call left in the id must not be destroyed by teardown.
        impl->tapID = 0;
        onError("tap_create_failed");
        return nullptr;
    }

    AudioStreamBasicDescription asbd{};
    uint32_t size = sizeof(asbd);
    std::optional<PcmFormat> format;
    if (platform.taps.readTapFormat(impl->tapID, size, asbd) == kAudioHardwareNoError) {
        format = pcmFormatOf(asbd);
    }
    // The converter is built and sized here, before the IO block can run.
    if (!format || (writer && !writer->prepare(*format))) {
        onError("tap_format_failed");
        return nullptr;
    }

    std::string clockUID;
    if (global) {
        clockUID = getString(hal, defaultOutputDevice(hal), kAudioDevicePropertyDeviceUID)
                       .value_or(std::string());
    } else {
        clockUID = clockDeviceUID(hal, tapped);
    }

    AggregateDeviceDescription& agg = impl->aggregateDescription;
    agg.name = kName;
    agg.uid = freshUUID();
    agg.mainSubDevice = clockUID;
    agg.isPrivate = true;
    agg.isStacked = false;
    agg.tapAutoStart = true;
    agg.subDevices = {clockUID};
    // The aggregate finds the tap by UUID, so this must be the same text given to the tap above.
    agg.taps = {AggregateSubTap{tap.uuid, true}};
    if (platform.taps.createAggregateDevice(agg, impl->aggID) != kAudioHardwareNoError) {
        impl->aggID = 0;
        onError("aggregate_failed");
        return nullptr;
    }

    // The block owns the format for as long as the IO proc exists; the writer is borrowed, and
    // destroying the IO proc takes the block off the data thread before the tap is gone.
    AudioDeviceIOBlock block = [writer, fmt = *format](const AudioBufferList& input,
                                                       double inputMs) {
        deliverTapCycle(writer, fmt, input, inputMs);
    };
    AudioDeviceIOProcID procID = 0;
    OSStatus status = platform.taps.createIOProcID(impl->aggID, std::move(block), procID);
    if (status == kAudioHardwareNoError) {
        // Recorded before the start, so a device that fails to start still has its IO proc
        // destroyed.
        impl->procID = procID;
        status = platform.taps.startDevice(impl->aggID, procID);
    }
    if (status != kAudioHardwareNoError) {
        onError("tap_start_failed");
        return nullptr;
    }

    std::unique_ptr<CallTap> result(
        new CallTap(platform, std::move(tapped), global, std::move(clockUID)));
    // From here the returned object owns the running tap, and its destructor stops it.
    result->impl_ = std::move(impl);
    return result;
}

void CallTap::stop() {
    if (impl_) impl_->teardown();
}

// True when no tapped process plays but an untapped one of the same application does, for example
// a helper whose bundle extends a tapped bundle with ".helper". A global tap already covers other
// processes, so it answers false.
bool CallTap::playingElsewhere() {
    if (global_ || targetPlaying()) return false;
    for (const auto& p : audioProcesses(platform_.hal)) {
        if (!p.output) continue;
        bool tapped = false;
        bool related = false;
        for (const auto& t : tapped_) {
            tapped = tapped || t.pid == p.pid;
            related = related || sameApplication(t.bundle, p.bundle);
        }
        if (!tapped && related) return true;
    }
    return false;
}

// True only if at least one target process is playing and every one playing is muted. Silence from
// all targets gives false, and an unreadable mute property counts as unmuted.
bool CallTap::targetMuted() {
    const int32_t self = int32_t(getpid());
    bool any = false;
    for (const auto& p : audioProcesses(platform_.hal)) {
        if (!p.output) continue;
        bool counted = global_ && p.pid != self;
        for (const auto& t : tapped_) {
            counted = counted || (!global_ && t.pid == p.pid);
        }
        if (!counted) continue;
        if (getU32(platform_.hal, p.id, kTernProcessPropertyOutputMuted).value_or(0) == 0) {
            return false;
        }
        any = true;
    }
    return any;
}

// Matches by pid against the list fixed at creation, so a process started later does not count. A
// global tap counts any playing process but this one, which it leaves out.
bool CallTap::targetPlaying() {
    const auto procs = audioProcesses(platform_.hal);
    if (global_) {
        const int32_t self = int32_t(getpid());
        for (const auto& p : procs) {
            if (p.output && p.pid != self) return true;
        }
        return false;
    }
    for (const auto& p : procs) {
        if (!p.output) continue;
        for (const auto& t : tapped_) {
            if (t.pid == p.pid) return true;
        }
    }
    return false;
}

}  // namespace tern
