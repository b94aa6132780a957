// The graph as the HAL reads see it, built from plain records of the registry's objects: which
// stream nodes make a process, its bundle and devices, the sinks and sources and the defaults.
// Nothing here touches a PipeWire object, so every desktop situation is a table test.
#pragma once

#include <spa/utils/dict.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hal.h"

namespace tern::pw {

// No object (PipeWire's SPA_ID_INVALID).
inline constexpr uint32_t kNoObject = 0xffffffffu;

// Object ids handed out through the HAL interface live in ranges of their own, so a process, a
// device, a tap and an aggregate device never share an id (and none is the system object).
inline constexpr AudioObjectID kDeviceBase = 0x20000000;
inline constexpr AudioObjectID kProcessBase = 0x40000000;
inline constexpr AudioObjectID kTapBase = 0x60000000;
inline constexpr AudioObjectID kAggregateBase = 0x70000000;

// Marks the streams a recorder makes, so that no recorder takes another one's tap or microphone
// for a call application's, whatever process owns them.
inline constexpr const char* kRecorderStreamKey = "tern.recorder.stream";

// ---- the records: what the registry and the objects' info said, as last heard ----

struct NodeRecord {
    uint32_t id = 0;
    uint32_t clientId = kNoObject;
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
    // How the graph groups it: a node that can drive (a device's clock), and the groups whose
    // nodes always run on one driver (node.group) or are linked inside (node.link-group).
    bool driver = false;
    std::string group;
    std::string linkGroup;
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

struct ClientRecord {
    uint32_t id = 0;
    std::optional<int32_t> pid;
    std::string portalAppId;
    std::string appId;
    std::string appName;
    std::string binary;
    std::string access;
};

struct PortRecord {
    uint32_t id = 0;
    uint32_t nodeId = kNoObject;
    bool output = false;
    bool monitor = false;
    std::string channel;
    std::string name;  // port.name
};

struct LinkRecord {
    uint32_t id = 0;
    uint32_t outNode = kNoObject;
    uint32_t outPort = kNoObject;
    uint32_t inNode = kNoObject;
    uint32_t inPort = kNoObject;
};

struct MetaRecord {
    uint32_t id = 0;
    std::string name;                           // "default" or "settings"
    std::map<std::string, std::string> values;  // subject 0 only
};

// Property bytes arrive unchecked: every text is made valid UTF-8 as it enters a record, and a
// number that is not one whole, in range, is missing. A pid is a positive 32-bit number.
std::string textProp(const spa_dict* props, const char* key);
std::optional<int32_t> intProp(const spa_dict* props, const char* key);
std::optional<int32_t> pidProp(const spa_dict* props, const char* key);
// SPA channel positions of "[ FL FR ]" or "FL,FR"; empty when any name is unknown.
std::vector<uint32_t> parsePositions(const std::string& text);
// The name of an SPA channel position that parsePositions reads; empty for any other.
std::string positionName(uint32_t position);

// The fields of each record that its info's properties carry.
void readNodeProps(NodeRecord& node, const spa_dict* props);
void readClientProps(ClientRecord& client, const spa_dict* props);
void readPortProps(PortRecord& port, const spa_dict* props);
LinkRecord linkRecordOf(uint32_t id, const spa_dict* props);

// The process a stream belongs to: its node's pid, else its client's (PulseAudio clients all
// reach the server through one process, so the node says which application it is).
std::optional<int32_t> processIdOf(const NodeRecord& node, const ClientRecord* client);

// ---- the view ----

// What the HAL reads see: one row per process with a stream.
struct ProcRow {
    AudioObjectID id = 0;
    std::optional<int32_t> pid;
    std::optional<std::string> bundle;
    bool input = false;
    bool output = false;
    std::vector<AudioObjectID> devices;
    std::vector<AudioObjectID> inputDevices;  // the sources its capture streams are linked to
    // The identifiers the bundle is chosen from, and the name; none when no stream carries one.
    std::optional<std::string> appName;
    std::optional<std::string> binary;
    std::optional<std::string> portalAppId;
    std::optional<std::string> appId;
    bool outputMuted =
        false;  // it plays, and every stream of it that plays is silenced in the mixer
};

struct SourceInfo {
    uint32_t nodeId = kNoObject;
    std::string name;
    std::string description;
    std::string serial;
    uint32_t channels = 0;
    std::vector<uint32_t> positions;  // SPA channel positions, empty when unknown
    uint32_t rate = 0;                // the node's own rate, 0 when it does not say
    bool selected = false;            // chosen by selectInput, not as the default
};

struct HalView {
    bool connected = false;
    std::vector<ProcRow> procs;                       // ascending id
    std::map<AudioObjectID, std::string> deviceUIDs;  // sinks and sources
    AudioObjectID defaultOutput = kAudioObjectUnknown;
    std::string defaultSinkName;
    SourceInfo defaultSource;
    std::vector<SourceInfo> sources;  // every source, by ascending node id
    // What the microphone reads: the selected source while it exists, else the default.
    SourceInfo input;
    uint32_t graphRate = 48000;
    // The graph runs at graphRate and no other: its rate is forced, or the only one allowed.
    bool oneRate = false;
    bool ownClientRestricted = false;
    bool sourcesVisible = false;
    // What a tap needs, whatever label the client has: the link factory, and another client's
    // node (a device or a stream) that our client may see.
    bool linkFactoryVisible = false;
    bool othersVisible = false;
    uint32_t generation = 0;  // completed connections so far
};

// A process's id stays while it has a stream: process key -> id, carried from view to view.
struct ProcessIds {
    std::map<std::string, AudioObjectID> byKey;
    AudioObjectID next = kProcessBase + 1;
};

// The records the view is built from, borrowed for the call; each list in ascending id.
struct GraphRecords {
    std::vector<const NodeRecord*> nodes;
    std::vector<const ClientRecord*> clients;
    std::vector<const PortRecord*> ports;
    std::vector<const LinkRecord*> links;
    std::vector<const MetaRecord*> metadata;
    bool linkFactoryVisible = false;
    std::string selectedSource;  // node name; empty: the default
    int32_t self = 0;            // our own pid
};

struct GraphView {
    HalView hal;  // connected, with generation 0: the caller knows its connection
    ProcessIds ids;
};

GraphView buildGraphView(const GraphRecords& records, const ProcessIds& before);

}  // namespace tern::pw
