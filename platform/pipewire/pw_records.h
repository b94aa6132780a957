// The mirror's records and the tap and microphone stream state of the PipeWire backend. Every
// field is touched with the thread loop locked (or on its thread) unless it says otherwise.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/pipewire/capture_form.h"
#include "platform/pipewire/pw_audio.h"

namespace tern::pw {

// Data thread: when the data of the cycle being processed ends, on the monoMs clock. The graph
// clock advances by exactly one cycle per cycle, where the time a callback runs jitters; NaN
// when the stream has no time yet.
inline double graphCycleEndMs(pw_stream* stream) {
    pw_time t{};
    if (pw_stream_get_time_n(stream, &t, sizeof(t)) < 0 || t.now <= 0) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return monoMsOfMonotonicNs(t.now);
}

// The mirror's records with the proxies that keep them current.
struct PipeWireAudio::Node : NodeRecord {
    PipeWireAudio* owner = nullptr;
    ProxyPtr proxy;  // with its listener
};

struct PipeWireAudio::Client : ClientRecord {
    PipeWireAudio* owner = nullptr;
    ProxyPtr proxy;  // with its listener
};

struct PipeWireAudio::Port : PortRecord {
    PipeWireAudio* owner = nullptr;
    ProxyPtr proxy;  // with its listener
};

struct PipeWireAudio::Link : LinkRecord {};

struct PipeWireAudio::Meta : MetaRecord {
    PipeWireAudio* owner = nullptr;
    ProxyPtr proxy;  // with its listener
};

struct PipeWireAudio::Tap {
    TapDescription description;
    std::set<int32_t> pids;  // the tapped processes, resolved at creation
};

// What the data thread reads: fixed while the stream exists.
struct TapRealtime {
    AudioDeviceIOBlock block;
    pw_stream* stream = nullptr;
    uint32_t channels = 2;
    uint32_t rate = 48000;
};

// The call's part of a tap on the capture node, as the data thread reads it.
struct TapCall {
    AudioDeviceIOBlock block;
    uint32_t rate = 48000;
};

struct PipeWireAudio::Aggregate {
    AggregateDeviceDescription description;
    AudioObjectID tapID = 0;
    bool global = false;
    std::set<int32_t> pids;
    std::set<std::string> bundles;   // later processes of these are tapped as they appear
    AudioDeviceIOProcID procID = 0;  // 0: none
    AudioDeviceIOBlock block;
    // A tap of a sink: a capture stream on its monitor.
    StreamPtr stream;
    spa_hook streamListener{};
    std::unique_ptr<TapRealtime> rt;
    // A tap of processes: the call's ports of our capture node, linked by us, and what the
    // data thread reads of it while it is attached there.
    CaptureNode* node = nullptr;
    std::unique_ptr<CaptureNode> ownNode;  // while another tap holds the shared one
    std::unique_ptr<TapCall> call;
    // Links we made, by (output port, input port).
    std::map<std::pair<uint32_t, uint32_t>, ProxyPtr> links;

    bool running() const { return stream || node; }
    uint32_t nodeId() const;
};

// The microphone stream's state. The accumulation buffer is written only on the data thread.
struct PipeWireAudio::MicStream {
    PipeWireAudio* owner = nullptr;
    uint32_t bufferFrames = 4096;
    PcmFormat format;
    InputTapBlock block;
    StreamPtr stream;
    // What the data thread uses: set before the stream connects, cleared once it is destroyed
    // (resetting `stream` clears that pointer before the data thread is done with it).
    pw_stream* rtStream = nullptr;
    spa_hook listener{};
    bool running = false;
    // Where both run on one driver, the microphone reads through the tap's node instead of a
    // stream of its own: that node, and the links we made from the source to its ports.
    CaptureNode* host = nullptr;
    std::map<std::pair<uint32_t, uint32_t>, ProxyPtr> links;
    std::vector<uint32_t> positions;  // the source's, at the start: which port feeds which plane
    // The tap's node failed to take the microphone: a stream until the capture is made anew.
    bool keepStream = false;
    uint32_t sourceId = SPA_ID_INVALID;  // the source it was started on
    bool noticed = false;                // a change was reported since the start
    bool sourceSuspended = false;        // the source was suspended since the start
    // Data thread only:
    std::vector<float> storage;  // channels planes of bufferFrames
    uint32_t filled = 0;
    double firstFrameMs = 0.0;  // of the frames in storage; NaN when the graph gave no time
};

// What the data thread reads of the capture node: the ports are fixed while the node exists;
// `call` and `mic` are set and cleared only on the data loop (through an invoke), so each cycle
// sees them whole and none runs into a tap or a microphone that has gone.
struct TapNodeRealtime {
    void* callPorts[2] = {};  // FL, FR
    void* micPorts[kSharedNodeMicPorts] = {};
    const TapCall* call = nullptr;
    PipeWireAudio::MicStream* mic = nullptr;
    // Stands in for a call channel that has no link this cycle (a mono call has both).
    std::vector<float> silence;
};

// Our node with the call's input ports and ports the microphone takes where both run on one
// driver (then one node wakes per cycle instead of two). It lives while the tap of processes or
// the microphone uses it, so that a tap made anew leaves the microphone where it is.
struct PipeWireAudio::CaptureNode {
    FilterPtr filter;
    spa_hook listener{};
    std::unique_ptr<TapNodeRealtime> rt;
    Aggregate* tap = nullptr;  // the tap whose call it carries now
    uint32_t id() const {
        return filter ? pw_filter_get_node_id(filter.get()) : uint32_t(SPA_ID_INVALID);
    }
};

inline uint32_t PipeWireAudio::Aggregate::nodeId() const {
    if (stream) return pw_stream_get_node_id(stream.get());
    if (node) return node->id();
    return SPA_ID_INVALID;
}

// Data thread: one cycle of the microphone's planes into its buffers.
void micCycle(PipeWireAudio::MicStream& mic, const uint8_t* const* planes, uint32_t frames,
              double cycleEndMs);

}  // namespace tern::pw
