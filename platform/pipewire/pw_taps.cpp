// Taps on PipeWire: our own capture stream "tern-recorder", fed by links from the tapped
// processes' playback ports, or capturing the clock sink's monitor for a global tap.
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstring>

#include "platform/pipewire/pw_audio.h"
#include "platform/pipewire/pw_records.h"

namespace tern::pw {

namespace {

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
        buffers[i] = {1, size, static_cast<const uint8_t*>(d.data) + offset};
    }
    if (usable && rt->block) {
        const uint32_t frames = rt->channels > 0 ? buffers[0].mDataByteSize / sizeof(float) : 0;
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
    const uint32_t rate = view().graphRate;
    LoopLock lock(loop_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || it->second->procID != procID || procID == 0) {
        return kAudioHardwareBadObjectError;
    }
    if (!core_) return kAudioHardwareNotRunningError;
    Aggregate& agg = *it->second;
    if (agg.stream) return kAudioHardwareNoError;

    const std::string& clock = agg.description.mainSubDevice;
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

void PipeWireAudio::destroyTapStreamLocked(Aggregate& agg) {
    agg.links.clear();
    // Destroying the stream takes its node off the data loop, so the IO block is done with.
    agg.stream.reset();
    agg.rt.reset();
}

OSStatus PipeWireAudio::stopDevice(AudioObjectID device, AudioDeviceIOProcID procID) {
    LoopLock lock(loop_);
    auto it = aggregates_.find(device);
    if (it == aggregates_.end() || it->second->procID != procID) {
        return kAudioHardwareBadObjectError;
    }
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
    destroyTapStreamLocked(*it->second);
    aggregates_.erase(it);
    return kAudioHardwareNoError;
}

OSStatus PipeWireAudio::destroyProcessTap(AudioObjectID tapID) {
    LoopLock lock(loop_);
    return taps_.erase(tapID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Loop thread (or loop locked): make the links every running mixdown tap needs now, including
// those of playback streams its processes opened since, and forget those whose ports are gone.
void PipeWireAudio::reconcileLinksLocked() {
    if (!core_) return;
    for (auto& [aggId, aggPtr] : aggregates_) {
        Aggregate& agg = *aggPtr;
        if (!agg.stream || agg.global) continue;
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
        const uint32_t ours = pw_stream_get_node_id(agg.stream.get());
        if (ours == SPA_ID_INVALID) continue;
        std::map<std::string, uint32_t> inputs;
        for (const auto& [id, p] : ports_) {
            if (p->nodeId == ours && !p->output) inputs[p->channel] = id;
        }
        if (inputs.empty()) continue;

        std::set<std::pair<uint32_t, uint32_t>> wanted;
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> outNodeOf;
        for (const auto& [nid, n] : nodes_) {
            if (n->mediaClass != "Stream/Output/Audio") continue;
            auto c = clients_.find(n->clientId);
            const auto pid = processIdOf(*n, c != clients_.end() ? c->second.get() : nullptr);
            if (!pid || agg.pids.count(*pid) == 0) continue;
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
            pw_properties* props = pw_properties_new(nullptr, nullptr);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNodeOf[key]);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", key.first);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", ours);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", key.second);
            pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
            auto* proxy = static_cast<pw_proxy*>(
                pw_core_create_object(core_.get(), "link-factory", PW_TYPE_INTERFACE_Link,
                                      PW_VERSION_LINK, &props->dict, 0));
            pw_properties_free(props);
            if (proxy != nullptr) agg.links[key] = ProxyPtr(proxy);
        }
    }
}

}  // namespace tern::pw
