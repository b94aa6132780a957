// The microphone on PipeWire: a capture stream on the selected source or else the default one,
// collected into fixed-size buffers on the data thread, and the notices of configuration changes.
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/pipewire/pw_audio.h"
#include "platform/pipewire/pw_records.h"

namespace tern::pw {

namespace {

// Records the microphone as planar float and hands it to the tap's block in buffers of a fixed
// number of frames, each with the time of its first frame. installTap prepares the state, start
// connects a stream, the data thread fills and delivers the buffers, and stop or removeTap
// destroys the stream and delivers the rest. The loop lock guards this state, except for the
// accumulation buffer, which belongs to the data thread until the stream is gone. Changes of
// source or channel count are passed to the observers on a queue of their own.
constexpr const char* kMicName = "tern-recorder-mic";

// How far a cycle's graph time may stray from where the frames held end and still follow them.
constexpr double kMicContinuityMs = 5.0;

// How long a start waits for the server to show the links of the microphone on the tap's node.
constexpr int64_t kMicLinksWaitNs = 1'000'000'000;

// Data thread: hand over what the microphone's planes hold now.
void handOver(PipeWireAudio::MicStream& mic, uint32_t frames) {
    const void* planes[PcmBuffer::kMaxPlanes];
    for (uint32_t c = 0; c < mic.format.channels; ++c) {
        planes[c] = mic.storage.data() + size_t(c) * mic.bufferFrames;
    }
    PcmBuffer held = PcmBuffer::wrap(mic.format, frames, planes, mic.format.channels);
    if (held.planeCount() != 0 && mic.block) mic.block(held, mic.firstFrameMs);
}

void micProcess(void* data) {
    auto* mic = static_cast<PipeWireAudio::MicStream*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(mic->rtStream);
    if (b == nullptr) return;
    spa_buffer* sb = b->buffer;
    const uint32_t channels = mic->format.channels;
    if (sb->n_datas == channels && channels > 0 && channels <= PcmBuffer::kMaxPlanes) {
        const uint8_t* src[PcmBuffer::kMaxPlanes];
        uint32_t frames = UINT32_MAX;
        for (uint32_t c = 0; c < channels; ++c) {
            const spa_data& d = sb->datas[c];
            if (d.data == nullptr || d.chunk == nullptr) {
                frames = 0;
                break;
            }
            const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
            src[c] = static_cast<const uint8_t*>(d.data) + offset;
            frames = std::min<uint32_t>(frames, size / sizeof(float));
        }
        if (frames == UINT32_MAX) frames = 0;
        if (frames > 0) micCycle(*mic, src, frames, graphCycleEndMs(mic->rtStream));
    }
    pw_stream_queue_buffer(mic->rtStream, b);
}

void micParamChanged(void* data, uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_audio_info_raw info{};
    if (spa_format_audio_raw_parse(param, &info) < 0) return;
    PipeWireAudio* owner = static_cast<PipeWireAudio::MicStream*>(data)->owner;
    owner->assertLoopThread();
    owner->onMicFormat(info.channels);
}

// Static, because the stream's hook keeps a pointer to this table. The two callbacks run on
// different threads: param_changed on the loop thread, process on the data thread.
const pw_stream_events kMicEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = micParamChanged;
    e.process = micProcess;
    return e;
}();

}  // namespace

// Data thread: copy the cycle into the preallocated planes and hand over each full buffer.
void micCycle(PipeWireAudio::MicStream& mic, const uint8_t* const* src, uint32_t frames,
              double cycleEndMs) {
    const uint32_t channels = mic.format.channels;
    const uint32_t cap = mic.bufferFrames;
    const double rate = mic.format.sampleRate > 0.0 ? mic.format.sampleRate : 48000.0;
    const double cycleFirstMs = cycleEndMs - 1000.0 * frames / rate;
    // A cycle that does not follow the frames held (cycles missed in a stall or an overrun, or
    // the move to another node) sends those on first: stamped by their first frame, the frames
    // after the hole would otherwise be placed early by its length, and the hole never filled.
    const double heldEndMs = mic.firstFrameMs + 1000.0 * mic.filled / rate;
    if (mic.filled > 0 && std::abs(cycleFirstMs - heldEndMs) > kMicContinuityMs) {
        handOver(mic, mic.filled);
        mic.filled = 0;
    }
    uint32_t done = 0;
    while (done < frames) {
        if (mic.filled == 0) mic.firstFrameMs = cycleFirstMs + 1000.0 * done / rate;
        const uint32_t take = std::min(frames - done, cap - mic.filled);
        for (uint32_t c = 0; c < channels; ++c) {
            std::memcpy(mic.storage.data() + size_t(c) * cap + mic.filled,
                        src[c] + size_t(done) * sizeof(float), take * sizeof(float));
        }
        mic.filled += take;
        done += take;
        if (mic.filled == cap) {
            handOver(mic, cap);
            mic.filled = 0;
        }
    }
}

void PipeWireAudio::selectInput(const std::string& uid) {
    LoopLock lock(loop_);
    if (uid == selectedSource_) return;
    selectedSource_ = uid;
    rebuildViewLocked();
    // The caller restarts on the new input itself: no notice for the change it made.
    MutexLock viewLock(viewMutex_);
    lastInputSource_ = view_.connected ? view_.input.name : std::string();
}

InputSource PipeWireAudio::currentInput() {
    const HalView v = view();
    if (!v.connected || v.input.nodeId == SPA_ID_INVALID) return {};
    return {v.input.name, v.input.description};
}

std::vector<InputSourceInfo> PipeWireAudio::inputSources() {
    const HalView v = view();
    std::vector<InputSourceInfo> out;
    if (!v.connected) return out;
    for (const SourceInfo& s : v.sources) {
        InputSourceInfo info;
        info.source = {s.name, s.description};
        info.isDefault = s.nodeId == v.defaultSource.nodeId;
        info.channels = s.channels;
        info.sampleRate = s.rate > 0 ? s.rate : v.graphRate;
        out.push_back(std::move(info));
    }
    return out;
}

PcmFormat PipeWireAudio::inputFormat() {
    const HalView v = view();
    PcmFormat f;
    f.sampleType = SampleType::Float32;
    f.interleaved = false;
    if (!v.connected || v.input.nodeId == SPA_ID_INVALID) return f;
    f.channels = std::min<uint32_t>(v.input.channels, PcmBuffer::kMaxPlanes);
    f.sampleRate = v.graphRate;
    return f;
}

void PipeWireAudio::installTap(uint32_t bufferFrames, const PcmFormat& format,
                               InputTapBlock block) {
    LoopLock lock(loop_);
    if (mic_) destroyMicStreamLocked();
    auto mic = std::make_unique<MicStream>();
    mic->owner = this;
    mic->bufferFrames = std::max<uint32_t>(bufferFrames, 1);
    mic->format = format;
    mic->format.interleaved = false;
    mic->format.sampleType = SampleType::Float32;
    mic->block = std::move(block);
    mic->storage.assign(size_t(mic->bufferFrames) * format.channels, 0.0f);
    mic_ = std::move(mic);
    nodeCarriedMic_ = false;
}

bool PipeWireAudio::start(std::string& error) {
    const HalView v = view();
    LoopLock lock(loop_);
    if (!mic_ || !core_ || v.input.nodeId == SPA_ID_INVALID || mic_->format.channels == 0) {
        error = "no input device";
        return false;
    }
    if (mic_->stream || mic_->host) return true;
    MicStream* const mic = mic_.get();
    mic->sourceId = v.input.nodeId;
    mic->positions = v.input.positions;
    mic->noticed = false;
    mic->filled = 0;
    CaptureNode* host = sharedNodeHostLocked();
    const bool onNode = host != nullptr && !mic->keepStream &&
                        captureFormLocked(*host, v) == CaptureForm::OneNode &&
                        startMicOnNodeLocked(*host);
    // The capture may have been taken down while the lock was released in a wait.
    if (mic_.get() != mic) {
        error = "the input stream failed";
        return false;
    }
    if (!onNode) {
        // The connection may have broken during that wait.
        if (!core_) {
            error = "the connection to the audio server broke" + connectionFailureHint();
            return false;
        }
        if (!connectMicStreamLocked(v, true, error)) return false;
        if (mic_.get() != mic) {
            error = "the input stream failed";
            return false;
        }
        const char* streamError = nullptr;
        const pw_stream_state state = mic->stream
                                          ? pw_stream_get_state(mic->stream.get(), &streamError)
                                          : PW_STREAM_STATE_UNCONNECTED;
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            // A microphone that never delivers would record silence and call it a recording.
            destroyMicStreamLocked();
            error = "the input stream failed";
            if (streamError != nullptr && *streamError != '\0')
                error += std::string(": ") + streamError;
            error += connectionFailureHint();
            return false;
        }
    }
    mic->running = true;
    lastInputSource_ = v.input.name;
    return true;
}

bool PipeWireAudio::connectMicStreamLocked(const HalView& v, bool wait, std::string& error) {
    MicStream& mic = *mic_;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
        "Communication", PW_KEY_NODE_NAME, kMicName, PW_KEY_NODE_DESCRIPTION, kMicName,
        PW_KEY_APP_NAME, "tern-recorder", kRecorderStreamKey, "mic", nullptr);
    // A chosen source is named exactly, by its serial; without a target the session manager
    // links the stream to the default source.
    if (v.input.selected) pw_properties_set(props, PW_KEY_TARGET_OBJECT, v.input.serial.c_str());
    mic.stream.reset(pw_stream_new(core_.get(), kMicName, props));
    if (!mic.stream) {
        error = "cannot create the input stream";
        return false;
    }
    mic.rtStream = mic.stream.get();
    spa_zero(mic.listener);
    pw_stream_add_listener(mic.stream.get(), &mic.listener, &kMicEvents, &mic);

    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = uint32_t(mic.format.sampleRate);
    info.channels = mic.format.channels;
    // The source's own layout, so that nothing is remixed on the way in.
    if (v.input.positions.size() == mic.format.channels &&
        mic.format.channels <= SPA_AUDIO_MAX_CHANNELS) {
        std::copy(v.input.positions.begin(), v.input.positions.end(), info.position);
    } else {
        info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(mic.stream.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
        mic.stream.reset();
        mic.rtStream = nullptr;
        error = "cannot connect the input stream";
        return false;
    }
    if (!wait) return true;
    const uint64_t failuresBefore = coreFailures_;
    if (!waitUntilSettled(loop_.get(), mic.stream.get(), PW_STREAM_STATE_STREAMING)) {
        error = "the connection to the audio server broke" + connectionFailureHint();
        return false;
    }
    if (coreFailures_ != failuresBefore) {
        error = "the connection to the audio server broke" + connectionFailureHint();
        if (mic_) destroyMicStreamLocked();
        return false;
    }
    return true;
}

PipeWireAudio::CaptureNode* PipeWireAudio::sharedNodeHostLocked() {
    return node_ && node_->tap != nullptr && node_->id() != SPA_ID_INVALID ? node_.get() : nullptr;
}

CaptureForm PipeWireAudio::captureFormLocked(const CaptureNode& node, const HalView& v) {
    if (!mic_) return CaptureForm::TwoNodes;
    return captureFormLocked(node.id(), node.tap, mic_->format.channels,
                             uint32_t(mic_->format.sampleRate), v);
}

CaptureForm PipeWireAudio::captureFormLocked(uint32_t ourNode, const Aggregate* tap,
                                             uint32_t micChannels, uint32_t micRate,
                                             const HalView& v) {
    CaptureFormInput in;
    for (const auto& [id, n] : nodes_)
        in.nodes.push_back(n.get());
    for (const auto& [id, l] : links_)
        in.links.push_back(l.get());
    if (ourNode != SPA_ID_INVALID) in.ours.insert(ourNode);
    if (mic_ && mic_->stream) in.ours.insert(pw_stream_get_node_id(mic_->stream.get()));
    if (tap != nullptr) in.callNodes = tappedStreamsLocked(*tap);
    in.source = v.input.nodeId;
    in.oneRate = v.oneRate && micRate == v.graphRate;
    in.micChannels = micChannels;
    // Every plane the microphone reads has a capture port of the source at its own position.
    in.micPortsMatch = v.input.positions.size() == in.micChannels && in.micChannels > 0;
    for (size_t c = 0; in.micPortsMatch && c < v.input.positions.size(); ++c) {
        in.micPortsMatch = sourcePortLocked(v.input.nodeId, v.input.positions[c]) != SPA_ID_INVALID;
    }
    return chooseCaptureForm(in);
}

bool PipeWireAudio::startMicOnNodeLocked(CaptureNode& host) {
    MicStream* const mic = mic_.get();
    mic->host = &host;
    nodeCarriedMic_ = true;
    setNodePartsLocked(host, host.rt->call, mic);
    reconcileMicLinksLocked();
    if (!pw_thread_loop_in_thread(loop_.get())) {
        timespec deadline{};
        pw_thread_loop_get_time(loop_.get(), &deadline, kMicLinksWaitNs);
        while (mic_.get() == mic && mic->host != nullptr && !micLinksSeenLocked()) {
            if (pw_thread_loop_timed_wait_full(loop_.get(), &deadline) != 0) break;
        }
    }
    if (mic_.get() != mic) return false;
    if (mic->host != nullptr && micLinksSeenLocked()) return true;
    // The node could not take it after all: a stream of its own, until the capture is made anew.
    detachMicLocked();
    mic->keepStream = true;
    return false;
}

bool PipeWireAudio::micLinksSeenLocked() const {
    if (!mic_ || mic_->links.size() != mic_->format.channels) return false;
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& [id, l] : links_)
        seen.insert({l->outPort, l->inPort});
    for (const auto& [key, proxy] : mic_->links) {
        if (seen.count(key) == 0) return false;
    }
    return true;
}

uint32_t PipeWireAudio::sourcePortLocked(uint32_t source, uint32_t position) const {
    const std::string channel = positionName(position);
    if (channel.empty()) return SPA_ID_INVALID;
    // A device's capture ports; a virtual source has only the monitor ports of what it is fed.
    for (const bool monitor : {false, true}) {
        for (const auto& [id, p] : ports_) {
            if (p->nodeId == source && p->output && p->monitor == monitor &&
                p->channel == channel) {
                return id;
            }
        }
    }
    return SPA_ID_INVALID;
}

bool PipeWireAudio::isMicPortLocked(uint32_t port) const {
    auto it = ports_.find(port);
    return it != ports_.end() && it->second->name.rfind("mic_", 0) == 0;
}

// Loop thread (or loop locked): the links from the source's capture ports to the microphone's
// ports on the tap's node, one per plane, at the positions the capture was started with.
void PipeWireAudio::reconcileMicLinksLocked() {
    if (!mic_ || mic_->host == nullptr) return;
    MicStream& mic = *mic_;
    const uint32_t ours = mic.host->id();
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> wanted;  // (out, in) -> out node
    for (uint32_t c = 0; c < mic.format.channels && c < mic.positions.size(); ++c) {
        const std::string portName = "mic_" + std::to_string(c);
        uint32_t in = SPA_ID_INVALID;
        for (const auto& [id, p] : ports_) {
            if (p->nodeId == ours && !p->output && p->name == portName) in = id;
        }
        const uint32_t out = sourcePortLocked(mic.sourceId, mic.positions[c]);
        if (in != SPA_ID_INVALID && out != SPA_ID_INVALID) wanted[{out, in}] = mic.sourceId;
    }
    for (auto it = mic.links.begin(); it != mic.links.end();) {
        it = wanted.count(it->first) ? std::next(it) : mic.links.erase(it);
    }
    for (const auto& [key, outNode] : wanted) {
        if (mic.links.count(key)) continue;
        ProxyPtr link = makeLinkLocked(outNode, key.first, ours, key.second);
        if (link) mic.links[key] = std::move(link);
    }
}

// Loop thread (or loop locked): a running microphone on the tap's node leaves it as soon as the
// graph no longer runs both on one driver (before the tap's new links can join two groups),
// and one on a stream of its own joins the node once it does.
void PipeWireAudio::keepCaptureFormLocked() {
    if (!mic_) return;
    if (!mic_->running) {
        reconcileMicLinksLocked();
        return;
    }
    HalView v;
    {
        MutexLock viewLock(viewMutex_);
        v.input = view_.input;
        v.graphRate = view_.graphRate;
        v.oneRate = view_.oneRate;
    }
    const bool sameSource = !mic_->keepStream && v.input.nodeId == mic_->sourceId;
    // On the node it stays through a tap made anew; a stream joins it only beside a tap.
    CaptureNode* host = sharedNodeHostLocked();
    if (mic_->host != nullptr) {
        if (!sameSource || captureFormLocked(*mic_->host, v) != CaptureForm::OneNode) {
            moveMicToStreamLocked();
        }
    } else if (mic_->stream && host != nullptr && sameSource &&
               captureFormLocked(*host, v) == CaptureForm::OneNode) {
        // The stream goes first: no cycle is read twice; the hole between is filled downstream.
        mic_->stream.reset();
        mic_->rtStream = nullptr;
        mic_->host = host;
        nodeCarriedMic_ = true;
        setNodePartsLocked(*host, host->rt->call, mic_.get());
    }
    reconcileMicLinksLocked();
}

void PipeWireAudio::moveMicToStreamLocked() {
    detachMicLocked();
    if (!mic_->running) return;
    HalView v;
    {
        MutexLock viewLock(viewMutex_);
        v.input = view_.input;
    }
    std::string error;
    if (v.input.nodeId != mic_->sourceId || !connectMicStreamLocked(v, false, error)) {
        // Not readable here: the capture is made anew, as after any change of its source.
        mic_->running = false;
        if (!mic_->noticed) {
            mic_->noticed = true;
            notifyInputChanged();
        }
    }
}

void PipeWireAudio::detachMicLocked() {
    MicStream& mic = *mic_;
    // Destroying the stream takes it off the data loop: the buffer is ours again afterwards.
    mic.stream.reset();
    mic.rtStream = nullptr;
    if (mic.host != nullptr) {
        setNodePartsLocked(*mic.host, mic.host->rt->call, nullptr);
        mic.links.clear();
        mic.host = nullptr;
    }
}

void PipeWireAudio::destroyMicStreamLocked() {
    detachMicLocked();
    mic_->running = false;
    releaseCaptureNodeLocked();
    // The frames of a partly filled buffer were captured too: hand them over, not drop them.
    MicStream& mic = *mic_;
    const uint32_t channels = mic.format.channels;
    if (mic.filled > 0 && mic.block && channels > 0 && channels <= PcmBuffer::kMaxPlanes) {
        handOver(mic, mic.filled);
    }
    mic.filled = 0;
}

// Keeps the tap and its block, so start can connect a new stream for them.
void PipeWireAudio::stop() {
    LoopLock lock(loop_);
    if (mic_) destroyMicStreamLocked();
}

void PipeWireAudio::removeTap() {
    LoopLock lock(loop_);
    if (mic_) destroyMicStreamLocked();
    mic_.reset();
}

void PipeWireAudio::onMicFormat(uint32_t channels) {
    if (mic_ && mic_->running && channels != mic_->format.channels && !mic_->noticed) {
        mic_->noticed = true;
        notifyInputChanged();
    }
}

// Loop thread: another source to read (a new default while no selected source exists, the
// selected one appearing or going), the source we read gone, or our stream moved to another
// source are configuration changes.
void PipeWireAudio::checkInputLocked() {
    const HalView v = view();
    const std::string name = v.connected ? v.input.name : std::string();
    if (name != lastInputSource_) {
        lastInputSource_ = name;
        if (mic_) mic_->noticed = true;
        notifyInputChanged();
        return;
    }
    if (!mic_ || !mic_->running || (!mic_->stream && !mic_->host) || mic_->noticed) return;
    bool changed = nodes_.count(mic_->sourceId) == 0;
    const uint32_t ours = mic_->host ? mic_->host->id() : pw_stream_get_node_id(mic_->stream.get());
    for (const auto& [id, l] : links_) {
        if (changed || ours == SPA_ID_INVALID) break;
        if (l->inNode != ours || l->outNode == mic_->sourceId) continue;
        // On the tap's node only the microphone's ports count: the call is linked there too.
        if (mic_->host && !isMicPortLocked(l->inPort)) continue;
        changed = nodes_.count(l->outNode) != 0;
    }
    // The node's ports take the source's channels one by one: another count is another format.
    if (mic_->host && !changed && v.input.nodeId == mic_->sourceId &&
        (v.input.channels != mic_->format.channels || v.input.positions != mic_->positions)) {
        changed = true;
    }
    // A source suspended and resumed under a running stream (a card's suspend) can leave the
    // stream reading zeros: its return counts as a change, so the capture starts afresh.
    if (auto src = nodes_.find(mic_->sourceId); !changed && src != nodes_.end()) {
        if (src->second->state == "suspended") {
            mic_->sourceSuspended = true;
        } else if (mic_->sourceSuspended && src->second->state == "running") {
            changed = true;
        }
    }
    if (changed) {
        mic_->noticed = true;
        notifyInputChanged();
    }
}

void PipeWireAudio::notifyInputChanged() {
    notices_.notify();
}

InputService::ObserverToken PipeWireAudio::addConfigurationObserver(std::function<void()> changed) {
    return notices_.add(std::move(changed));
}

void PipeWireAudio::removeConfigurationObserver(ObserverToken token) {
    notices_.remove(token);
}

}  // namespace tern::pw
