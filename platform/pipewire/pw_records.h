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

struct PipeWireAudio::Node {
    PipeWireAudio* owner = nullptr;
    uint32_t id = 0;
    ProxyPtr proxy;  // with its listener
    uint32_t clientId = SPA_ID_INVALID;
    std::string name;
    std::string description;
    std::string serial;  // object.serial: names the node exactly, where names may repeat
    std::string mediaClass;
    std::string appId;
    std::string appName;
    std::string binary;
    std::optional<int32_t> pid;
    std::string state;
    uint32_t channels = 0;
    uint32_t rate = 0;  // audio.rate, 0 when the node does not say
    std::vector<uint32_t> positions;
    bool recorder = false;  // a stream of a recorder (this one or another): never a call's
    // A playback stream's mixer controls (its Props), as last heard: any of them at off or 0
    // silences the stream.
    bool mute = false;
    bool softMute = false;
    float volume = 1.0f;
    std::vector<float> channelVolumes;
    std::vector<float> softVolumes;
    bool silencedInMixer() const {
        auto allZero = [](const std::vector<float>& v) {
            return !v.empty() && std::all_of(v.begin(), v.end(), [](float x) { return x <= 0.0f; });
        };
        return mute || softMute || volume <= 0.0f || allZero(channelVolumes) ||
               allZero(softVolumes);
    }
};

// Marks the streams a recorder makes, so that no recorder takes another one's tap or microphone
// for a call application's, whatever process owns them.
inline constexpr const char* kRecorderStreamKey = "tern.recorder.stream";

struct PipeWireAudio::Client {
    PipeWireAudio* owner = nullptr;
    uint32_t id = 0;
    ProxyPtr proxy;  // with its listener
    std::optional<int32_t> pid;
    std::string portalAppId;
    std::string appId;
    std::string appName;
    std::string binary;
    std::string access;
};

struct PipeWireAudio::Port {
    PipeWireAudio* owner = nullptr;
    uint32_t id = 0;
    ProxyPtr proxy;  // with its listener
    uint32_t nodeId = SPA_ID_INVALID;
    bool output = false;
    bool monitor = false;
    std::string channel;
};

struct PipeWireAudio::Link {
    uint32_t id = 0;
    uint32_t outNode = SPA_ID_INVALID;
    uint32_t outPort = SPA_ID_INVALID;
    uint32_t inNode = SPA_ID_INVALID;
    uint32_t inPort = SPA_ID_INVALID;
};

struct PipeWireAudio::Meta {
    PipeWireAudio* owner = nullptr;
    uint32_t id = 0;
    std::string name;                           // "default" or "settings"
    ProxyPtr proxy;                             // with its listener
    std::map<std::string, std::string> values;  // subject 0 only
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
