// The PipeWire backend of the audio platform: one connection on a thread loop, a mirror of the
// registry that answers the HAL reads, taps made of our own capture stream plus links, and the
// microphone as a capture stream that follows the default source.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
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
#include "platform/pipewire/capture_form.h"
#include "platform/pipewire/graph_view.h"
#include "platform/pipewire/pw_handles.h"
#include "platform/thread_annotations.h"

namespace tern::pw {

// Why a stream or the connection may have failed where the server looks fine: at its
// descriptor limit a process cannot receive the memory of a stream's buffers. Empty when
// descriptors are not short.
std::string connectionFailureHint();

struct TapNodeRealtime;
struct TapCall;

class PipeWireAudio final : public AudioHal,
                            public TapService,
                            public InputService,
                            public PermissionService {
  public:
    PipeWireAudio();
    ~PipeWireAudio() override;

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

    // A copy of what the HAL reads see now.
    HalView view() const;

    // Mirror records; loop thread only.
    struct Node;
    struct Client;
    struct Port;
    struct Link;
    struct Meta;
    struct Tap;
    struct Aggregate;
    struct MicStream;
    struct CaptureNode;

    // For the analysis, in the listeners' C callbacks: the loop thread holds the loop lock
    // while it runs them.
    void assertLoopThread() const ASSERT_CAPABILITY(loop_) { loop_.assertHeld(); }

    // Loop-thread entry points of the listeners.
    void onGlobal(uint32_t id, const char* type, const spa_dict* props) REQUIRES(loop_);
    void onGlobalRemove(uint32_t id) REQUIRES(loop_);
    void onCoreDone(uint32_t id, int seq) REQUIRES(loop_);
    void onCoreError(uint32_t id, int res) REQUIRES(loop_);
    void onMirrorChanged() REQUIRES(loop_);
    void onMetadata(Meta& meta, uint32_t subject, const char* key, const char* value)
        REQUIRES(loop_);
    void onMicFormat(uint32_t channels) REQUIRES(loop_);
    void onReconnectTimer() REQUIRES(loop_);
    // A callback of ours failed halfway (out of memory): the mirror may be wrong, so the
    // connection is made anew shortly. Loop thread.
    void onCallbackFailed();

  private:
    void connectLocked() REQUIRES(loop_);
    void disconnectLocked() REQUIRES(loop_);
    void rebuildViewLocked() REQUIRES(loop_);
    void reconcileLinksLocked() REQUIRES(loop_);
    void checkInputLocked() REQUIRES(loop_);
    void checkHoldersLocked() REQUIRES(loop_);
    void notifyInputChanged();
    void destroyTapStreamLocked(Aggregate& agg) REQUIRES(loop_);
    void destroyMicStreamLocked() REQUIRES(loop_);

    // ---- the microphone on the tap's node (pw_input.cpp) ----
    // The capture node while a tap of processes runs on it; none otherwise.
    CaptureNode* sharedNodeHostLocked() REQUIRES(loop_);
    // The form the graph allows now for the microphone read from `v.input` beside `node`.
    CaptureForm captureFormLocked(const CaptureNode& node, const HalView& v) REQUIRES(loop_);
    // The same for a microphone of `micChannels` at `micRate` beside `tap` on `ourNode` (none:
    // a tap about to start).
    CaptureForm captureFormLocked(uint32_t ourNode, const Aggregate* tap, uint32_t micChannels,
                                  uint32_t micRate, const HalView& v) REQUIRES(loop_);
    // The shared capture node, made if there is none (and waited for); none when it cannot be.
    CaptureNode* ensureCaptureNodeLocked() REQUIRES(loop_);
    std::unique_ptr<CaptureNode> makeCaptureNodeLocked() REQUIRES(loop_);
    // Destroys the capture node once neither the tap nor the microphone uses it.
    void releaseCaptureNodeLocked() REQUIRES(loop_);
    // What the data thread reads of the node: its tap's call and its microphone.
    void setNodePartsLocked(CaptureNode& node, const TapCall* call, MicStream* mic) REQUIRES(loop_);
    // The playback streams the tap takes from now.
    std::vector<uint32_t> tappedStreamsLocked(const Aggregate& agg) REQUIRES(loop_);
    // A capture stream of the microphone's own on `v.input`; false with `error` when it cannot be
    // made. Waits for it to stream only where `wait` says and the caller is not the loop thread.
    bool connectMicStreamLocked(const HalView& v, bool wait, std::string& error) REQUIRES(loop_);
    // The microphone on the ports of `host`: linked, and seen linked by the server.
    bool startMicOnNodeLocked(CaptureNode& host) REQUIRES(loop_);
    // Takes the microphone off the data thread in whichever form it reads; its buffers stay.
    void detachMicLocked() REQUIRES(loop_);
    // A running microphone in the form the graph allows, and its links on the tap's node.
    void keepCaptureFormLocked() REQUIRES(loop_);
    void moveMicToStreamLocked() REQUIRES(loop_);
    void reconcileMicLinksLocked() REQUIRES(loop_);
    bool micLinksSeenLocked() const REQUIRES(loop_);
    bool isMicPortLocked(uint32_t port) const REQUIRES(loop_);
    // The source's output port at `position`; SPA_ID_INVALID when it has none.
    uint32_t sourcePortLocked(uint32_t source, uint32_t position) const REQUIRES(loop_);
    // A link of ours between two ports; empty when the server refused to make it.
    ProxyPtr makeLinkLocked(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort)
        REQUIRES(loop_);

    // Lock order: the loop lock first, then readyMutex_ or viewMutex_; the notices' own lock is
    // never held with another. Nothing waits for one of our queues with the loop lock held.
    mutable ThreadLoop loop_;
    // Made before the loop thread starts and destroyed after it stops; used under the loop lock.
    std::unique_ptr<pw_context, ContextDeleter> context_;
    std::unique_ptr<pw_core, CoreDeleter> core_ GUARDED_BY(loop_);
    spa_hook coreListener_ GUARDED_BY(loop_){};
    // With its listener, removed before the registry on reconnect.
    ProxyPtr registry_ GUARDED_BY(loop_);
    spa_source* reconnectTimer_ GUARDED_BY(loop_) = nullptr;
    int syncSeq_ GUARDED_BY(loop_) = 0;
    int initialSyncStage_ GUARDED_BY(loop_) = 0;
    // Connections that broke so far: a start that sees it move failed with them.
    uint64_t coreFailures_ GUARDED_BY(loop_) = 0;
    uint32_t connections_ GUARDED_BY(loop_) = 0;
    std::map<uint32_t, std::unique_ptr<Node>> nodes_ GUARDED_BY(loop_);
    std::map<uint32_t, std::unique_ptr<Client>> clients_ GUARDED_BY(loop_);
    std::map<uint32_t, std::unique_ptr<Port>> ports_ GUARDED_BY(loop_);
    std::map<uint32_t, std::unique_ptr<Link>> links_ GUARDED_BY(loop_);
    std::map<uint32_t, std::unique_ptr<Meta>> metas_ GUARDED_BY(loop_);
    std::set<uint32_t> linkFactories_ GUARDED_BY(loop_);  // visible globals of the link factory
    ProcessIds processIds_ GUARDED_BY(loop_);
    std::map<AudioObjectID, std::unique_ptr<Tap>> taps_ GUARDED_BY(loop_);
    std::map<AudioObjectID, std::unique_ptr<Aggregate>> aggregates_ GUARDED_BY(loop_);
    AudioObjectID nextTapId_ GUARDED_BY(loop_) = kTapBase + 1;
    AudioObjectID nextAggregateId_ GUARDED_BY(loop_) = kAggregateBase + 1;
    AudioDeviceIOProcID nextProcId_ GUARDED_BY(loop_) = 1;
    std::unique_ptr<MicStream> mic_ GUARDED_BY(loop_);
    std::unique_ptr<CaptureNode> node_ GUARDED_BY(loop_);
    // The microphone read now has been on a capture node: no other node is made for it (one
    // made where such a node was destroyed gets only zeros from its links on 0.3.65).
    bool nodeCarriedMic_ GUARDED_BY(loop_) = false;
    std::string selectedSource_ GUARDED_BY(loop_);   // node name; empty: the default
    std::string lastInputSource_ GUARDED_BY(loop_);  // the name of the view's input last seen

    // Signalled when the first registry round after a connect is complete.
    Mutex readyMutex_ ACQUIRED_AFTER(loop_);
    std::condition_variable readyCv_;
    bool ready_ GUARDED_BY(readyMutex_) = false;

    mutable Mutex viewMutex_ ACQUIRED_AFTER(loop_);
    HalView view_ GUARDED_BY(viewMutex_);

    // The processes with a capture stream that runs, as last told to the holder observers.
    std::set<AudioObjectID> capturing_ GUARDED_BY(loop_);
    // Told on the loop thread, from the registry's event that shows a new capture running.
    HolderNotices holderNotices_;

    // Configuration-change notices run here, off the loop and the data thread.
    ConfigurationNotices notices_{"tern-recorder.input"};
};

// The process's one backend, created and connected on first use.
PipeWireAudio& sharedPipeWireAudio();

}  // namespace tern::pw
