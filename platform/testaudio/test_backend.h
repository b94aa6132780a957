// The test backend of the audio platform: the generated world of test_world.h played in real
// time. A graph thread of its own runs 1024-frame cycles at 48 kHz on the monotonic clock and
// hands the taps and the microphone their buffers with the graph's timestamps, as a server's
// data thread does; configuration changes are told on a notice queue of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_hal.h"
#include "platform/audio_input.h"
#include "platform/audio_tap.h"
#include "platform/configuration_notices.h"
#include "platform/dispatch.h"
#include "platform/holder_notices.h"
#include "platform/permissions.h"
#include "platform/test_audio.h"
#include "platform/testaudio/test_voice.h"
#include "platform/testaudio/test_world.h"
#include "platform/thread_annotations.h"

namespace tern::testaudio {

inline constexpr uint32_t kQuantumFrames = 1024;

class TestAudio final : public AudioHal,
                        public TapService,
                        public InputService,
                        public PermissionService,
                        public TestAudioControl {
  public:
    TestAudio();
    // Stops the graph thread; nothing of ours runs once it returns.
    ~TestAudio() override;

    // AudioHal
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t& dataSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t& dataSize, void* data) override;
    OSStatus getPropertyString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t dataSize, std::optional<std::string>& value) override;
    HolderToken addHolderObserver(std::function<void()> appeared) override;
    void removeHolderObserver(HolderToken token) override;

    // TapService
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

    // InputService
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

    // PermissionService
    std::string micPermission() override;
    std::string systemAudioPermission() override;
    void requestMicAccess(std::function<void(bool granted)> done) override;

    // TestAudioControl
    TestActionResult apply(const TestAction& action) override;

  private:
    struct Tap {
        TapDescription description;
        std::set<int32_t> pids;  // the tapped processes, or for an exclusive tap the left-out ones
    };
    struct Aggregate {
        AudioObjectID tap = 0;
        bool global = false;
        std::set<int32_t> pids;
        std::set<std::string> bundles;  // later processes of these applications join the tap
        std::string clock;              // the output a global tap hears
        AudioDeviceIOProcID procID = 0;
        AudioDeviceIOBlock block;
        bool running = false;
        uint32_t generation = 0;  // the server connection its stream lives on
    };
    struct Mic {
        bool installed = false;
        uint32_t bufferFrames = 0;
        PcmFormat format;
        InputTapBlock block;
        bool running = false;
        std::string reading;  // the source it is linked to
        uint32_t generation = 0;
        bool noticed = false;  // a change was told since the start
        std::vector<float> storage;
        uint32_t filled = 0;
        double firstFrameMs = 0.0;
    };

    // The graph thread's loop from `startNs` (CLOCK_MONOTONIC), until `quit_`.
    void runGraph(int64_t startNs);
    // One cycle whose first frame sits at `firstMs`. With `mutex_`.
    void cycle(double firstMs) REQUIRES(mutex_);
    // `click`: the index of a clicked sample in this cycle.
    void deliverTaps(double firstMs, std::optional<uint32_t> click) REQUIRES(mutex_);
    void deliverMic(double firstMs, std::optional<uint32_t> click) REQUIRES(mutex_);
    void flushMic() REQUIRES(mutex_);
    std::vector<TestProcessRow> rows() const REQUIRES(mutex_);
    // The processes whose capture runs now, for the holder notices.
    std::set<AudioObjectID> capturing() const REQUIRES(mutex_);
    const TestProcessRow* findRow(const std::vector<TestProcessRow>& rows, AudioObjectID id) const;
    std::optional<std::string> deviceUID(AudioObjectID id) const REQUIRES(mutex_);
    bool tapStepFails(const char* step) const REQUIRES(mutex_);
    // Compares what the microphone reads (or would read) with the world; true when observers
    // must be told.
    bool inputChanged() REQUIRES(mutex_);
    void notifyInputChanged();

    mutable Mutex mutex_;
    TestWorld world_ GUARDED_BY(mutex_);
    std::map<AudioObjectID, Tap> taps_ GUARDED_BY(mutex_);
    std::map<AudioObjectID, Aggregate> aggregates_ GUARDED_BY(mutex_);
    AudioObjectID nextTapId_ GUARDED_BY(mutex_) = 0x60000001;
    AudioObjectID nextAggregateId_ GUARDED_BY(mutex_) = 0x70000001;
    AudioDeviceIOProcID nextProcId_ GUARDED_BY(mutex_) = 1;
    Mic mic_ GUARDED_BY(mutex_);
    std::string selected_ GUARDED_BY(mutex_);
    std::string lastInput_ GUARDED_BY(mutex_);  // the source the input read when last looked at
    // The sounds of the world, rendered every cycle whoever listens: the far end the call
    // application plays, and one near voice per source.
    TestVoice callVoice_ GUARDED_BY(mutex_);
    std::vector<TestVoice> sourceVoices_ GUARDED_BY(mutex_);
    std::vector<float> callBuffer_ GUARDED_BY(mutex_);
    std::vector<std::vector<float>> sourceBuffers_ GUARDED_BY(mutex_);
    std::vector<float> left_ GUARDED_BY(mutex_);
    std::vector<float> right_ GUARDED_BY(mutex_);
    // Clicks asked for, at their mono times, by stream.
    std::optional<double> callClickMs_ GUARDED_BY(mutex_);
    std::optional<double> micClickMs_ GUARDED_BY(mutex_);
    double nextCycleMs_ GUARDED_BY(mutex_) = 0.0;  // where the next cycle's first frame sits

    ConfigurationNotices notices_{"tern-recorder.test-input"};
    // Told by the action that starts a process's capture, on the thread that applies it.
    HolderNotices holderNotices_;

    std::atomic<bool> quit_{false};
    // Last: its loop runs on everything above, so it stops first.
    SerialQueue graph_{"tern-recorder.test-graph"};
};

}  // namespace tern::testaudio
