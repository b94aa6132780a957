// Taps on PipeWire: our own node "tern-recorder", fed by links from the tapped processes'
// playback ports (with ports the microphone may take too), or a capture stream of the clock
// sink's monitor for a global tap.
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/pipewire/pw_audio.h"
#include "platform/pipewire/pw_records.h"

namespace tern::pw {

namespace {

// Captures the playback of chosen processes, or what one sink plays, as two planes of float, and
// passes each cycle to an IO block on the data thread. The calls build on one another:
// createProcessTap, createAggregateDevice, createIOProcID, then startDevice, and the stop and
// destroy calls undo them. A process tap's stream is fed by links that reconcileLinksLocked keeps
// in step with the nodes and ports now present, while a global one is left to the session manager.
// The loop lock guards the maps of taps and aggregates; the data thread reads a TapRealtime set up
// before the stream connects.
constexpr const char* kTapName = "tern-recorder";

// Data thread: hand the cycle's planes to the IO block as they are. A missing or odd buffer is
// dropped.
void tapProcess(void* data) {
    auto* rt = static_cast<TapRealtime*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(rt->stream);
    if (b == nullptr) return;
    spa_buffer* sb = b->buffer;
    AudioBuffer buffers[2];
    bool usable = sb->n_datas == rt->channels && rt->channels <= 2;
    for (uint32_t i = 0; usable && i < rt->channels; ++i) {
        const spa_data& d = sb->datas[i];
        if (d.data == nullptr || d.chunk == nullptr) {
            usable = false;
            break;
        }
        const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
        const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
        // One channel per buffer, pointing straight into PipeWire's memory: the block must be done
        // with it when it returns, as the buffer is queued again below.
        buffers[i] = {1, size, static_cast<const uint8_t*>(d.data) + offset};
    }
    if (usable && rt->block) {
        const uint32_t frames = rt->channels > 0 ? buffers[0].mDataByteSize / sizeof(float) : 0;
        // The graph time is that of the cycle's end: 4096 bytes are 1024 frames, so at 48000 Hz
        // the first one was about 21.3 ms earlier.
        const double firstMs = graphCycleEndMs(rt->stream) - 1000.0 * frames / rt->rate;
        rt->block(AudioBufferList{rt->channels, buffers}, firstMs);
    }
    pw_stream_queue_buffer(rt->stream, b);
}

const pw_stream_events kTapStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = tapProcess;
    return e;
}();

// The most frames one cycle carries (the graph's largest quantum).
constexpr uint32_t kMaxCycleFrames = 8192;

// One input port's buffer this cycle: its samples, or none when it has no link or no buffer.
struct PortCycle {
    void* port = nullptr;
    pw_buffer* buffer = nullptr;
    const uint8_t* data = nullptr;
    uint32_t frames = 0;
};

// A port of ours carries one cycle of mono samples: the cycle's length, as far as the buffer
// holds. Its chunk's size is no measure here: after a re-link it can say the whole buffer.
PortCycle takePort(void* port, uint32_t cycleFrames) {
    PortCycle p{port};
    if (port == nullptr || (p.buffer = pw_filter_dequeue_buffer(port)) == nullptr) return p;
    spa_buffer* sb = p.buffer->buffer;
    if (sb->n_datas < 1 || sb->datas[0].data == nullptr || sb->datas[0].chunk == nullptr) return p;
    const spa_data& d = sb->datas[0];
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    p.data = static_cast<const uint8_t*>(d.data) + offset;
    p.frames = std::min<uint32_t>(cycleFrames, (d.maxsize - offset) / sizeof(float));
    return p;
}

void givePort(PortCycle& p) {
    if (p.buffer != nullptr) pw_filter_queue_buffer(p.port, p.buffer);
    p.buffer = nullptr;
}

// Data thread: the call's two channels of this cycle to the IO block.
void callCycle(TapNodeRealtime& rt, uint32_t cycleFrames, uint32_t graphRate, double endMs) {
    PortCycle call[2] = {takePort(rt.callPorts[0], cycleFrames),
                         takePort(rt.callPorts[1], cycleFrames)};
    uint32_t frames = UINT32_MAX;
    for (const PortCycle& c : call) {
        if (c.data != nullptr) frames = std::min(frames, c.frames);
    }
    const TapCall* tap = rt.call;
    // A cycle at another rate than the one the tap was made for (a rate forced meanwhile) would
    // be placed as the wrong length: it becomes a hole instead.
    if (tap != nullptr && graphRate != 0 && graphRate != tap->rate) tap = nullptr;
    if (frames != UINT32_MAX && frames > 0 && tap != nullptr && tap->block) {
        AudioBuffer buffers[2];
        for (uint32_t i = 0; i < 2; ++i) {
            const uint8_t* samples = call[i].data != nullptr
                                         ? call[i].data
                                         : reinterpret_cast<const uint8_t*>(rt.silence.data());
            buffers[i] = {1, uint32_t(frames * sizeof(float)), samples};
        }
        tap->block(AudioBufferList{2, buffers}, endMs - 1000.0 * frames / tap->rate);
    }
    for (PortCycle& c : call)
        givePort(c);
}

// Data thread: the microphone's planes of this cycle to its buffers.
void micNodeCycle(TapNodeRealtime& rt, uint32_t cycleFrames, uint32_t graphRate, double endMs) {
    PipeWireAudio::MicStream* mic = rt.mic;
    if (mic == nullptr || (graphRate != 0 && graphRate != uint32_t(mic->format.sampleRate))) return;
    const uint32_t channels = std::min<uint32_t>(mic->format.channels, kSharedNodeMicPorts);
    PortCycle planes[kSharedNodeMicPorts];
    const uint8_t* src[kSharedNodeMicPorts] = {};
    uint32_t micFrames = channels > 0 ? UINT32_MAX : 0;
    for (uint32_t c = 0; c < channels; ++c) {
        planes[c] = takePort(rt.micPorts[c], cycleFrames);
        src[c] = planes[c].data;
        micFrames = src[c] != nullptr ? std::min(micFrames, planes[c].frames) : 0;
    }
    // A plane without its buffer (a link not ready yet) holds the whole cycle back: the hole is
    // filled downstream, where a guess here would be placed as sound.
    if (micFrames > 0 && micFrames != UINT32_MAX) micCycle(*mic, src, micFrames, endMs);
    for (uint32_t c = 0; c < channels; ++c)
        givePort(planes[c]);
}

// Data thread: the call and, where the microphone reads through this node, the microphone,
// both stamped by the one cycle they came in.
void tapNodeProcess(void* data, spa_io_position* position) {
    auto* rt = static_cast<TapNodeRealtime*>(data);
    // Without the graph's position there is no cycle to place: each port's buffer goes back.
    const bool timed = position != nullptr && position->clock.nsec > 0;
    const double endMs = timed ? monoMsOfMonotonicNs(position->clock.nsec)
                               : std::numeric_limits<double>::quiet_NaN();
    const auto cycleFrames =
        timed ? uint32_t(std::min<uint64_t>(position->clock.duration, kMaxCycleFrames)) : 0;
    const uint32_t graphRate = timed ? position->clock.rate.denom : 0;
    callCycle(*rt, cycleFrames, graphRate, endMs);
    micNodeCycle(*rt, cycleFrames, graphRate, endMs);
}

const pw_filter_events kTapNodeEvents = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.process = tapNodeProcess;
    return e;
}();

// Which of our two input channels a playback port feeds: its own side, or both when it has
// none (mono, centre, LFE).
std::vector<std::string> targetsOf(const std::string& channel) {
    static const char* left[] = {"FL", "RL", "SL", "FLC", "RLC", "TFL", "TRL"};
    static const char* right[] = {"FR", "RR", "SR", "FRC", "RRC", "TFR", "TRR"};
    for (const char* l : left) {
        if (channel == l) return {"FL"};
    }
    for (const char* r : right) {
        if (channel == r) return {"FR"};
    }
    return {"FL", "FR"};
}

}  // namespace

OSStatus PipeWireAudio::createProcessTap(const TapDescription& description, AudioObjectID& tapID) {
    const HalView v = view();
    if (!v.connected) return kAudioHardwareNotRunningError;
    auto tap = std::make_unique<Tap>();
    tap->description = description;
    for (AudioObjectID id : description.processes) {
        auto it = std::find_if(v.procs.begin(), v.procs.end(),
                               [id](const ProcRow& r) { return r.id == id; });
        // The process ids are settled here: processes that are gone from the view or have no pid
        // are left out without an error. Streams that the others open later are still found by pid
        // in reconcileLinksLocked.
        if (it != v.procs.end() && it->pid) tap->pids.insert(*it->pid);
    }
    LoopLock lock(loop_);
    tapID = nextTapId_++;
    taps_[tapID] = std::move(tap);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::readTapFormat(AudioObjectID tapID, uint32_t& dataSize,
                                      AudioStreamBasicDescription& format) {
    const uint32_t rate = view().graphRate;
    LoopLock lock(loop_);
    if (taps_.count(tapID) == 0) return kAudioHardwareBadObjectError;
    if (dataSize < sizeof(format)) return kAudioHardwareBadPropertySizeError;
    format = floatStereoTapFormat(rate);
    dataSize = sizeof(format);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::createAggregateDevice(const AggregateDeviceDescription& description,
                                              AudioObjectID& aggregateID) {
    LoopLock lock(loop_);
    if (!core_) return kAudioHardwareNotRunningError;
    if (description.taps.size() != 1) return kAudioHardwareUnspecifiedError;
    const Tap* tap = nullptr;
    AudioObjectID tapID = 0;
    for (const auto& [id, t] : taps_) {
        if (t->description.uuid == description.taps[0].uid) {
            tap = t.get();
            tapID = id;
        }
    }
    if (tap == nullptr) return kAudioHardwareBadObjectError;
    auto agg = std::make_unique<Aggregate>();
    agg->description = description;
    agg->tapID = tapID;
    agg->global = tap->description.exclusive;
    agg->pids = tap->pids;
    agg->bundles.insert(tap->description.bundles.begin(), tap->description.bundles.end());
    aggregateID = nextAggregateId_++;
    aggregates_[aggregateID] = std::move(agg);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::createIOProcID(AudioObjectID device, AudioDeviceIOBlock block,
                                       AudioDeviceIOProcID& procID) {
    LoopLock lock(loop_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end()) return kAudioHardwareBadObjectError;
    if (it->second->procID != 0) return kAudioHardwareUnspecifiedError;
    procID = nextProcId_++;
    it->second->procID = procID;
    it->second->block = std::move(block);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::startDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    const HalView v = view();
    const uint32_t rate = v.graphRate;
    LoopLock lock(loop_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || it->second->procID != procID || procID == 0) {
        return kAudioHardwareBadObjectError;
    }
    if (!core_) return kAudioHardwareNotRunningError;
    Aggregate& agg = *it->second;
    if (agg.running()) return kAudioHardwareNoError;

    const std::string& clock = agg.description.mainSubDevice;
    // A node of ours where the microphone can read through it too, the graph's rate cannot
    // change under its ports (a stream converts to the rate it asked for), and no node that
    // carried the microphone read now was destroyed; a capture stream everywhere else.
    const bool onNode =
        !agg.global && (node_ != nullptr || !nodeCarriedMic_) &&
        captureFormLocked(node_ ? node_->id() : SPA_ID_INVALID, &agg,
                          std::min<uint32_t>(v.input.channels, kSharedNodeMicPorts + 1),
                          v.graphRate, v) == CaptureForm::OneNode;
    if (onNode) {
        CaptureNode* node = ensureCaptureNodeLocked();
        // The shared node carries one tap; a second one at once gets a node of its own.
        if (node != nullptr && node->tap != nullptr) {
            agg.ownNode = makeCaptureNodeLocked();
            node = agg.ownNode.get();
        }
        if (node == nullptr) return kAudioHardwareUnspecifiedError;
        agg.call = std::make_unique<TapCall>();
        agg.call->block = agg.block;
        agg.call->rate = rate > 0 ? rate : 48000;
        agg.node = node;
        node->tap = &agg;
        setNodePartsLocked(*node, agg.call.get(), node->rt->mic);
        reconcileLinksLocked();
        return kAudioHardwareNoError;
    }
    // A global tap reads the clock sink's monitor and nothing else: no fallback elsewhere.
    const bool autoconnect = agg.global && !clock.empty();
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, kTapName,
        PW_KEY_NODE_DESCRIPTION, kTapName, PW_KEY_APP_NAME, kTapName, PW_KEY_NODE_AUTOCONNECT,
        autoconnect ? "true" : "false", PW_KEY_NODE_DONT_RECONNECT, "true", kRecorderStreamKey,
        "tap", nullptr);
    if (agg.global) {
        pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        if (!clock.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, clock.c_str());
    }
    StreamPtr stream(pw_stream_new(core_.get(), kTapName, props));
    if (!stream) return kAudioHardwareUnspecifiedError;
    auto rt = std::make_unique<TapRealtime>();
    rt->block = agg.block;
    rt->stream = stream.get();
    rt->channels = 2;
    rt->rate = rate > 0 ? rate : 48000;
    spa_zero(agg.streamListener);
    pw_stream_add_listener(stream.get(), &agg.streamListener, &kTapStreamEvents, rt.get());

    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = rate;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                                       (autoconnect ? PW_STREAM_FLAG_AUTOCONNECT : 0));
    if (pw_stream_connect(stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        return kAudioHardwareUnspecifiedError;
    }
    const uint64_t failuresBefore = coreFailures_;
    if (!waitUntilSettled(loop_.get(), stream.get(), PW_STREAM_STATE_PAUSED)) {
        (void)stream.release();
        return kAudioHardwareUnspecifiedError;
    }
    const pw_stream_state state = pw_stream_get_state(stream.get(), nullptr);
    if (coreFailures_ != failuresBefore || state == PW_STREAM_STATE_ERROR ||
        state == PW_STREAM_STATE_UNCONNECTED) {
        return kAudioHardwareUnspecifiedError;
    }
    agg.stream = std::move(stream);
    agg.rt = std::move(rt);
    reconcileLinksLocked();
    return kAudioHardwareNoError;
}

PipeWireAudio::CaptureNode* PipeWireAudio::ensureCaptureNodeLocked() {
    if (!node_) {
        std::unique_ptr<CaptureNode> node = makeCaptureNodeLocked();
        // Another start may have made one while the lock was released.
        if (!node_) node_ = std::move(node);
    }
    return node_.get();
}

std::unique_ptr<PipeWireAudio::CaptureNode> PipeWireAudio::makeCaptureNodeLocked() {
    // A node with ports, not a stream: the microphone can take its own ports beside the call's,
    // and nothing but our links feeds it.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, kTapName,
        PW_KEY_NODE_DESCRIPTION, kTapName, PW_KEY_APP_NAME, kTapName, PW_KEY_NODE_AUTOCONNECT,
        "false", PW_KEY_NODE_DONT_RECONNECT, "true", kRecorderStreamKey, "tap", nullptr);
    auto node = std::make_unique<CaptureNode>();
    node->filter.reset(pw_filter_new(core_.get(), kTapName, props));
    if (!node->filter) return nullptr;
    pw_filter* filter = node->filter.get();
    node->rt = std::make_unique<TapNodeRealtime>();
    TapNodeRealtime& rt = *node->rt;
    rt.silence.assign(kMaxCycleFrames, 0.0f);
    spa_zero(node->listener);
    pw_filter_add_listener(filter, &node->listener, &kTapNodeEvents, &rt);
    auto addPort = [&](const std::string& name, const char* channel) {
        pw_properties* portProps = pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                     PW_KEY_PORT_NAME, name.c_str(), nullptr);
        if (channel != nullptr) pw_properties_set(portProps, PW_KEY_AUDIO_CHANNEL, channel);
        return pw_filter_add_port(filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                  portProps, nullptr, 0);
    };
    rt.callPorts[0] = addPort("input_FL", "FL");
    rt.callPorts[1] = addPort("input_FR", "FR");
    bool ports = rt.callPorts[0] != nullptr && rt.callPorts[1] != nullptr;
    for (uint32_t c = 0; c < kSharedNodeMicPorts; ++c) {
        rt.micPorts[c] = addPort("mic_" + std::to_string(c), nullptr);
        ports = ports && rt.micPorts[c] != nullptr;
    }
    if (!ports || pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0) {
        return nullptr;
    }
    const uint64_t failuresBefore = coreFailures_;
    if (!waitUntilNodeSettled<FilterCalls>(loop_.get(), filter, PW_FILTER_STATE_PAUSED)) {
        (void)node->filter.release();
        return nullptr;
    }
    const pw_filter_state state = pw_filter_get_state(filter, nullptr);
    if (coreFailures_ != failuresBefore || state == PW_FILTER_STATE_ERROR ||
        state == PW_FILTER_STATE_UNCONNECTED) {
        return nullptr;
    }
    return node;
}

void PipeWireAudio::releaseCaptureNodeLocked() {
    // It stays while the microphone reads through it: a tap made anew takes the same node.
    if (!node_ || node_->tap != nullptr || (mic_ && mic_->host == node_.get())) return;
    // Destroying the node takes it off the data loop.
    node_.reset();
}

void PipeWireAudio::setNodePartsLocked(CaptureNode& node, const TapCall* call, MicStream* mic) {
    struct Change {
        TapNodeRealtime* rt;
        const TapCall* call;
        MicStream* mic;
    } change{node.rt.get(), call, mic};
    // Run on the data loop between two cycles (or here, when that loop is not running), and
    // waited for: no cycle sees half of it, and none uses what is detached after this returns.
    pw_loop_invoke(
        pw_data_loop_get_loop(pw_context_get_data_loop(context_.get())),
        [](spa_loop*, bool, uint32_t, const void* data, size_t, void*) {
            const auto* c = static_cast<const Change*>(data);
            c->rt->call = c->call;
            c->rt->mic = c->mic;
            return 0;
        },
        1, &change, sizeof(change), true, nullptr);
}

void PipeWireAudio::destroyTapStreamLocked(Aggregate& agg) {
    agg.links.clear();
    // Destroying the stream takes it off the data loop, so the IO block is done with.
    agg.stream.reset();
    agg.rt.reset();
    if (agg.node != nullptr) {
        // Off the node, which stays while the microphone reads through it.
        setNodePartsLocked(*agg.node, nullptr, agg.node->rt->mic);
        agg.node->tap = nullptr;
        agg.node = nullptr;
        agg.ownNode.reset();
        agg.call.reset();
        releaseCaptureNodeLocked();
    }
}

OSStatus PipeWireAudio::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    LoopLock lock(loop_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || it->second->procID != procID) {
        return kAudioHardwareBadObjectError;
    }
    // The IO proc and its block stay, so startDevice can run the device again.
    destroyTapStreamLocked(*it->second);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    LoopLock lock(loop_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || it->second->procID != procID || procID == 0) {
        return kAudioHardwareBadObjectError;
    }
    destroyTapStreamLocked(*it->second);
    it->second->procID = 0;
    it->second->block = nullptr;
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::destroyAggregateDevice(AudioObjectID aggregateID) {
    LoopLock lock(loop_);
    auto it = aggregates_.find(aggregateID);
    if (it == aggregates_.end()) return kAudioHardwareBadObjectError;
    // Done before the erase, because the members' own destruction would free rt ahead of the
    // stream, while tapProcess could still be reading it.
    destroyTapStreamLocked(*it->second);
    aggregates_.erase(it);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::destroyProcessTap(AudioObjectID tapID) {
    LoopLock lock(loop_);
    return taps_.erase(tapID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

ProxyPtr PipeWireAudio::makeLinkLocked(uint32_t outNode, uint32_t outPort, uint32_t inNode,
                                       uint32_t inPort) {
    pw_properties* props = pw_properties_new(nullptr, nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core_.get(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return ProxyPtr(proxy);
}

std::vector<uint32_t> PipeWireAudio::tappedStreamsLocked(const Aggregate& agg) {
    std::vector<uint32_t> out;
    for (const auto& [nid, n] : nodes_) {
        if (n->mediaClass != "Stream/Output/Audio") continue;
        auto c = clients_.find(n->clientId);
        const auto pid = processIdOf(*n, c != clients_.end() ? c->second.get() : nullptr);
        if (pid && agg.pids.count(*pid)) out.push_back(nid);
    }
    return out;
}

// Loop thread (or loop locked): make the links every running mixdown tap needs now, including
// those of playback streams its processes opened since, and forget those whose ports are gone.
void PipeWireAudio::reconcileLinksLocked() {
    if (!core_) return;
    // The microphone leaves the tap's node before a link made below could join two groups.
    keepCaptureFormLocked();
    for (auto& [aggId, aggPtr] : aggregates_) {
        Aggregate& agg = *aggPtr;
        if (agg.global || !agg.running()) continue;
        // A new process of a tapped application (restarted, or a helper that starts to play)
        // joins the tap here, on the registry's event, rather than at the next supervision.
        // The view was built from this mirror a moment ago: read in place, not copied.
        if (!agg.bundles.empty()) {
            MutexLock viewLock(viewMutex_);
            for (const ProcRow& row : view_.procs) {
                if (row.pid && row.bundle && agg.bundles.count(*row.bundle)) {
                    agg.pids.insert(*row.pid);
                }
            }
        }
        const uint32_t ours = agg.nodeId();
        if (ours == SPA_ID_INVALID) continue;
        std::map<std::string, uint32_t> inputs;
        for (const auto& [id, p] : ports_) {
            if (p->nodeId == ours && !p->output && p->name.rfind("input_", 0) == 0) {
                inputs[p->channel] = id;
            }
        }
        if (inputs.empty()) continue;

        std::set<std::pair<uint32_t, uint32_t>> wanted;
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> outNodeOf;
        for (uint32_t nid : tappedStreamsLocked(agg)) {
            for (const auto& [pid2, p] : ports_) {
                if (p->nodeId != nid || !p->output || p->monitor) continue;
                for (const auto& ch : targetsOf(p->channel)) {
                    auto in = inputs.find(ch);
                    if (in == inputs.end()) continue;
                    wanted.insert({pid2, in->second});
                    outNodeOf[{pid2, in->second}] = nid;
                }
            }
        }
        for (auto it = agg.links.begin(); it != agg.links.end();) {
            it = wanted.count(it->first) ? std::next(it) : agg.links.erase(it);
        }
        for (const auto& key : wanted) {
            if (agg.links.count(key)) continue;
            ProxyPtr link = makeLinkLocked(outNodeOf[key], key.first, ours, key.second);
            if (link) agg.links[key] = std::move(link);
        }
    }
}

}  // namespace tern::pw
