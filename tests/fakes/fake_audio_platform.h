// Scripted stand-ins for the audio platform: processes and devices, tap steps that can be made
// to fail one by one, an input whose configuration change is fired by hand, fixed permissions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_hal.h"
#include "platform/audio_input.h"
#include "platform/audio_platform.h"
#include "platform/audio_tap.h"
#include "platform/holder_notices.h"
#include "platform/permissions.h"

namespace tern::testing {

struct FakeProcess {
    AudioObjectID id = 0;
    std::optional<int32_t> pid;         // none: the pid read fails
    std::optional<std::string> bundle;  // none: a null reference (no bundle)
    bool input = false;
    bool output = false;
    bool outputMuted = false;                 // kTernProcessPropertyOutputMuted
    std::vector<AudioObjectID> devices;       // output devices it plays to
    std::vector<AudioObjectID> inputDevices;  // input devices its capture streams read
    std::set<uint32_t> failing;               // selectors whose reads fail on this process
    // The list's further text properties (kTernProcessProperty...); absent: a null reference.
    std::map<uint32_t, std::string> texts;
};

struct FakeDevice {
    AudioObjectID id = 0;
    std::optional<std::string> uid;  // none: the UID read fails
};

// One property read as the fake saw it.
struct HalRead {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address;
    uint32_t dataSize = 0;  // as passed in
};

class FakeAudioHal : public AudioHal {
  public:
    // The script; every setter may be called while other threads read. A process list with a
    // new capturing process tells the holder observers, on the caller's thread, as a server does.
    void setProcesses(std::vector<FakeProcess> processes);
    void setDevices(std::vector<FakeDevice> devices);
    void setDefaultOutputDevice(AudioObjectID device);  // 0: none
    // Counts a restart of the audio server (the generation starts at 1).
    void restartServer();
    // The process list read fails at the size step or at the data step.
    void failProcessListSize(bool fail);
    void failProcessListData(bool fail);
    // Convenience: a process playing to nothing, with a pid and bundle.
    static FakeProcess process(AudioObjectID id, int32_t pid, std::string bundle, bool input,
                               bool output = false);

    std::vector<HalRead> reads() const;
    void clearReads();

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t& dataSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t& dataSize, void* data) override;
    OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t dataSize, std::optional<std::string>& value) override;
    HolderToken addHolderObserver(std::function<void()> appeared) override;
    void removeHolderObserver(HolderToken token) override;

  private:
    OSStatus arrayOf(AudioObjectID object, const AudioObjectPropertyAddress& address,
                     std::vector<AudioObjectID>& out);  // with mutex_ held
    const FakeProcess* findProcess(AudioObjectID id) const;

    mutable std::mutex mutex_;
    std::vector<FakeProcess> processes_;
    std::vector<FakeDevice> devices_;
    AudioObjectID defaultOutput_ = 0;
    uint32_t generation_ = 1;
    bool failListSize_ = false;
    bool failListData_ = false;
    std::vector<HalRead> reads_;
    HolderNotices holderNotices_;
};

// The steps of a tap, in the order a construction takes them.
enum class TapStep { CreateTap, ReadFormat, CreateAggregate, CreateIOProc, StartDevice };

class FakeTapService : public TapService {
  public:
    // The next calls of that step answer this nonzero status (0 clears it).
    void failStep(TapStep step, OSStatus status = kAudioHardwareUnspecifiedError);
    // The format a tap reports (default: 48 kHz, 2 planar float channels).
    void setFormat(const AudioStreamBasicDescription& format);

    // Every call in order: "createProcessTap", "readTapFormat", "createAggregateDevice",
    // "createIOProcID", "startDevice", "stopDevice", "destroyIOProcID",
    // "destroyAggregateDevice", "destroyProcessTap".
    std::vector<std::string> calls() const;
    void clearCalls();
    // Objects that exist now; a failed or stopped tap leaves all three at zero.
    size_t liveTaps() const;
    size_t liveAggregates() const;
    size_t liveProcs() const;
    bool running() const;
    std::optional<TapDescription> lastTap() const;
    std::optional<AggregateDeviceDescription> lastAggregate() const;

    // Pushes one IO cycle through every running IO block, on the calling thread, with its graph
    // time (none by default). Returns the number of blocks it ran.
    int deliver(const AudioBufferList& input,
                double inputMs = std::numeric_limits<double>::quiet_NaN());
    // A cycle of `frames` planar stereo float frames, every sample `value`.
    int deliverStereo(uint32_t frames, float value);

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID& tapID) override;
    OSStatus readTapFormat(AudioObjectID tapID, uint32_t& dataSize,
                           AudioStreamBasicDescription& format) override;
    OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                   AudioObjectID& aggregateID) override;
    OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                            AudioDeviceIOProcID& procID) override;
    OSStatus startDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus destroyAggregateDevice(AudioObjectID aggregateID) override;
    OSStatus destroyProcessTap(AudioObjectID tapID) override;

  private:
    struct Proc {
        AudioObjectID device = 0;
        AudioDeviceIOBlock block;
        bool running = false;
    };
    OSStatus failure(TapStep step) const;  // with mutex_ held

    mutable std::mutex mutex_;
    std::map<TapStep, OSStatus> failures_;
    AudioStreamBasicDescription format_{
        48000.0,
        kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
        4,
        1,
        4,
        2,
        32,
        0};
    std::vector<std::string> calls_;
    std::set<AudioObjectID> taps_;
    std::set<AudioObjectID> aggregates_;
    std::map<AudioDeviceIOProcID, Proc> procs_;
    std::optional<TapDescription> lastTap_;
    std::optional<AggregateDeviceDescription> lastAggregate_;
    uint32_t nextId_ = 1000;
};

class FakeInputService : public InputService {
  public:
    FakeInputService();
    void setFormat(const PcmFormat& format);
    // The inputs that exist and the default among them (none when not listed); at first one
    // input, "mic" ("Microphone"), the default.
    void setInputs(std::vector<InputSource> inputs, std::string defaultUid);
    // What selectInput was last given.
    std::string selected() const;
    // The next starts fail with this description (empty: they succeed).
    void failStart(std::string error);
    // Runs `hook` on the calling thread at the beginning of every start, as if the audio of
    // others arrived while the input starts.
    void onStart(std::function<void()> hook);
    // Runs every observer on the calling thread, as the platform's notification would.
    void fireConfigurationChange();
    // Runs the tap block with the buffer and its graph time (none by default) if the input is
    // started; true if it ran.
    bool deliver(const PcmBuffer& buffer,
                 double firstFrameMs = std::numeric_limits<double>::quiet_NaN());

    bool running() const;
    bool tapInstalled() const;
    uint32_t tapBufferFrames() const;
    PcmFormat tapFormat() const;
    size_t observerCount() const;
    int startCount() const;
    // Every call in order: "selectInput", "inputFormat", "installTap", "start", "stop",
    // "removeTap".
    std::vector<std::string> calls() const;

    void selectInput(const std::string& uid) override;
    InputSource currentInput() override;
    std::vector<InputSourceInfo> inputSources() override;
    PcmFormat inputFormat() override;
    void installTap(uint32_t bufferFrames, const PcmFormat& format, InputTapBlock block) override;
    bool start(std::string& error) override;
    void stop() override;
    void removeTap() override;
    ObserverToken addConfigurationObserver(std::function<void()> changed) override;
    void removeConfigurationObserver(ObserverToken token) override;

  private:
    mutable std::mutex mutex_;
    PcmFormat format_;
    std::vector<InputSource> inputs_{{"mic", "Microphone"}};
    std::string defaultInput_ = "mic";
    std::string selected_;
    std::string startError_;
    std::function<void()> onStart_;
    InputTapBlock block_;
    uint32_t bufferFrames_ = 0;
    PcmFormat tapFormat_;
    bool tapInstalled_ = false;
    bool running_ = false;
    int starts_ = 0;
    std::vector<std::string> calls_;
    std::map<ObserverToken, std::function<void()>> observers_;
    ObserverToken nextToken_ = 1;
};

class FakePermissionService : public PermissionService {
  public:
    ~FakePermissionService() override;
    std::string mic = "granted";
    std::string systemAudio = "granted";

    std::string micPermission() override { return mic; }
    std::string systemAudioPermission() override { return systemAudio; }
    // Answers on a thread of its own, as the platform does.
    void requestMicAccess(std::function<void(bool granted)> done) override;

  private:
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

// The four fakes bundled; `platform` is what the code under test takes.
struct FakeAudioPlatform {
    FakeAudioHal hal;
    FakeTapService taps;
    FakeInputService input;
    FakePermissionService permissions;
    AudioPlatform platform{hal, taps, input, permissions};
};

}  // namespace tern::testing
