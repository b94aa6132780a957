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

struct PipeWireAudio::Aggregate {
    AggregateDeviceDescription description;
    AudioObjectID tapID = 0;
    bool global = false;
    std::set<int32_t> pids;
    std::set<std::string> bundles;   // later processes of these are tapped as they appear
    AudioDeviceIOProcID procID = 0;  // 0: none
    AudioDeviceIOBlock block;
    StreamPtr stream;
    spa_hook streamListener{};
    std::unique_ptr<TapRealtime> rt;
    // Links we made, by (output port, input port).
    std::map<std::pair<uint32_t, uint32_t>, ProxyPtr> links;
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
    uint32_t sourceId = SPA_ID_INVALID;  // the source it was started on
    bool noticed = false;                // a change was reported since the start
    bool sourceSuspended = false;        // the source was suspended since the start
    // Data thread only:
    std::vector<float> storage;  // channels planes of bufferFrames
    uint32_t filled = 0;
    double firstFrameMs = 0.0;  // of the frames in storage; NaN when the graph gave no time
};

}  // namespace tern::pw
