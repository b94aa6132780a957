// The graph's view from plain records: the properties' parsing and the grouping into processes,
// devices and defaults.
#include "platform/pipewire/graph_view.h"

#include <pipewire/keys.h>
#include <spa/param/audio/raw.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace tern::pw {

namespace {

constexpr const char* kStreamOutput = "Stream/Output/Audio";
constexpr const char* kStreamInput = "Stream/Input/Audio";
// Matched as a whole string, so an "Audio/Duplex" node is treated as a source and never becomes an
// output device here.
constexpr const char* kSink = "Audio/Sink";

bool isSourceClass(const std::string& mediaClass) {
    return mediaClass == "Audio/Source" || mediaClass == "Audio/Source/Virtual" ||
           mediaClass == "Audio/Duplex";
}

// Read in both directions: channelId() goes from name to id, positionName() from id to name. A
// position missing here makes parsePositions() reject the whole list that names it.
constexpr std::pair<const char*, uint32_t> kChannelNames[] = {
    {"MONO", SPA_AUDIO_CHANNEL_MONO}, {"FL", SPA_AUDIO_CHANNEL_FL},   {"FR", SPA_AUDIO_CHANNEL_FR},
    {"FC", SPA_AUDIO_CHANNEL_FC},     {"LFE", SPA_AUDIO_CHANNEL_LFE}, {"RL", SPA_AUDIO_CHANNEL_RL},
    {"RR", SPA_AUDIO_CHANNEL_RR},     {"SL", SPA_AUDIO_CHANNEL_SL},   {"SR", SPA_AUDIO_CHANNEL_SR},
    {"RC", SPA_AUDIO_CHANNEL_RC},
};

uint32_t channelId(const std::string& name) {
    for (const auto& [n, id] : kChannelNames) {
        if (name == n) return id;
    }
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

// The "name" of a {"name": "..."} metadata value.
std::string nameOfJson(const std::string& value) {
    // With exceptions turned off, garbled text gives a discarded value that is not an object, so
    // it ends as the empty name like a missing "name" does.
    auto j = nlohmann::json::parse(value, nullptr, false);
    if (j.is_object() && j.contains("name") && j["name"].is_string()) {
        return j["name"].get<std::string>();
    }
    return "";
}

template <typename Record>
const Record* findRecord(const std::vector<const Record*>& records, uint32_t id) {
    // A binary search, so `records` must be sorted by ascending id and hold no null. Nodes and
    // clients are looked up this way; ports and links are only scanned from end to end.
    auto it = std::lower_bound(records.begin(), records.end(), id,
                               [](const Record* r, uint32_t x) { return r->id < x; });
    return it != records.end() && (*it)->id == id ? *it : nullptr;
}

void addOnce(std::vector<AudioObjectID>& list, AudioObjectID id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

// The first of the node's and its client's values that is not empty.
void keepFirst(std::optional<std::string>& kept, const std::string& fromNode,
               const std::string* fromClient) {
    // The first stream that has a value decides for the whole process; later streams only fill
    // what is still missing.
    if (kept) return;
    if (!fromNode.empty()) {
        kept = fromNode;
    } else if (fromClient && !fromClient->empty()) {
        kept = *fromClient;
    }
}

SourceInfo sourceInfoOf(const NodeRecord& n, const GraphRecords& records) {
    SourceInfo info;
    info.nodeId = n.id;
    info.name = n.name;
    info.description = n.description.empty() ? n.name : n.description;
    info.serial = n.serial;
    info.positions = n.positions;
    info.channels = n.channels;
    info.rate = n.rate;
    // A node that declares neither a channel count nor positions is counted by its output ports:
    // two output ports give 2 channels. Input ports of a duplex node do not count.
    if (info.channels == 0) {
        for (const PortRecord* p : records.ports) {
            if (p->nodeId == n.id && p->output) ++info.channels;
        }
    }
    return info;
}

// The streams of one process as they add up.
struct Group {
    // Unset for a group keyed by its client, where neither the node nor the client gave a process
    // id.
    std::optional<int32_t> pid;
    std::optional<std::string> bundle;
    // True once one capture stream is running; a stream in another state still adds its devices
    // below.
    bool input = false;
    bool output = false;
    bool audibleOutput = false;  // a running playback stream the mixer lets through
    std::vector<AudioObjectID> devices;
    std::vector<AudioObjectID> inputDevices;
    std::optional<std::string> appName;
    std::optional<std::string> binary;
    std::optional<std::string> portalAppId;
    std::optional<std::string> appId;
};

void addStream(Group& g, const NodeRecord& n, const ClientRecord* client,
               const GraphRecords& records) {
    if (!g.bundle) {
        // From most to least specific: the portal's id, the app id of the node and then of its
        // client, and last the binary's name. The first that is not empty wins, and an earlier
        // stream's choice is kept.
        const std::string* candidates[] = {client ? &client->portalAppId : nullptr, &n.appId,
                                           client ? &client->appId : nullptr, &n.binary,
                                           client ? &client->binary : nullptr};
        for (const std::string* b : candidates) {
            if (b && !b->empty()) {
                g.bundle = *b;
                break;
            }
        }
    }
    keepFirst(g.appName, n.appName, client ? &client->appName : nullptr);
    keepFirst(g.binary, n.binary, client ? &client->binary : nullptr);
    // Only the client record carries a portal id, so there is no node value to offer.
    keepFirst(g.portalAppId, "", client ? &client->portalAppId : nullptr);
    keepFirst(g.appId, n.appId, client ? &client->appId : nullptr);
    const bool running = n.state == "running";
    if (n.mediaClass == kStreamOutput) {
        g.output = g.output || running;
        // One audible stream is enough: a process with one muted and one unmuted running stream
        // counts as audible.
        g.audibleOutput = g.audibleOutput || (running && !n.silencedInMixer());
        for (const LinkRecord* l : records.links) {
            if (l->outNode != n.id) continue;
            // Only direct links count. A stream linked to something other than a sink, such as a
            // filter node, adds no device, and a link whose far node is not in the records is
            // passed over.
            const NodeRecord* sink = findRecord(records.nodes, l->inNode);
            if (sink != nullptr && sink->mediaClass == kSink) {
                // The same sum of base and node id that buildGraphView() uses as key of
                // deviceUIDs, so the two can be matched. Several links to one sink, one per
                // channel for example, add it once.
                addOnce(g.devices, kDeviceBase + l->inNode);
            }
        }
    } else {
        // The caller lets only the two stream classes through, so this branch is capture streams.
        g.input = g.input || running;
        // Paused links count too: a muted call keeps its microphone.
        for (const LinkRecord* l : records.links) {
            if (l->inNode != n.id) continue;
            const NodeRecord* source = findRecord(records.nodes, l->outNode);
            if (source != nullptr && isSourceClass(source->mediaClass)) {
                addOnce(g.inputDevices, kDeviceBase + l->outNode);
            }
        }
    }
}

// The one rate of an allowed-rates list such as "[ 48000 ]"; 0 for none, several or a garbled one.
uint32_t onlyRate(const std::string& list) {
    // "[ 48000 ]" gives one entry and 48000; "[ 44100, 48000 ]" gives two and therefore 0.
    std::vector<long> rates;
    std::string token;
    // The space added at the end closes a last number that no bracket or separator follows.
    for (char c : list + " ") {
        if (c >= '0' && c <= '9') {
            // Digits gather here until a separator. A token of more than 9 digits is entered as 0
            // instead of being converted: it still counts as an entry, so it cannot make a list of
            // two look like a list of one.
            token += c;
        } else if (c == '[' || c == ']' || c == ',' || c == ' ') {
            if (!token.empty())
                rates.push_back(token.size() > 9 ? 0 : std::strtol(token.c_str(), nullptr, 10));
            token.clear();
        } else {
            return 0;
        }
    }
    return rates.size() == 1 && rates[0] > 0 ? uint32_t(rates[0]) : 0;
}

}  // namespace

// ---- properties ----

std::string textProp(const spa_dict* props, const char* key) {
    // A null dictionary, a missing key and an empty value all come out as "", so callers cannot
    // tell them apart.
    const char* v = props ? spa_dict_lookup(props, key) : nullptr;
    return v ? validUtf8(v) : "";
}

std::optional<int32_t> intProp(const spa_dict* props, const char* key) {
    const char* v = props ? spa_dict_lookup(props, key) : nullptr;
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // The number must reach the end of the text: "48000" passes, "48000Hz" and "abc" do not.
    if (end == v || *end != '\0' || errno == ERANGE) return std::nullopt;
    // long is wider than 32 bits on some platforms, so a value can pass strtol and still not fit
    // the result.
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return int32_t(n);
}

std::optional<int32_t> pidProp(const spa_dict* props, const char* key) {
    auto pid = intProp(props, key);
    if (pid && *pid <= 0) return std::nullopt;
    return pid;
}

std::vector<uint32_t> parsePositions(const std::string& text) {
    std::vector<uint32_t> out;
    std::string token;
    // Ends the current token and returns false for an unknown name. An empty token is fine, since
    // ", " puts two separators in a row.
    auto flush = [&] {
        if (token.empty()) return true;
        uint32_t id = channelId(token);
        token.clear();
        if (id == SPA_AUDIO_CHANNEL_UNKNOWN) return false;
        out.push_back(id);
        return true;
    };
    for (char c : text) {
        if (c == '[' || c == ']' || c == ',' || c == ' ') {
            // One unknown name drops the whole list, because leaving out a single entry would
            // shift the later positions to the wrong channels. "[ FL, FR ]" gives two ids, "[ FL,
            // XX ]" none.
            if (!flush()) return {};
        } else {
            token += c;
        }
    }
    // A list without a closing bracket, such as "FL,FR", still has its last name pending here.
    if (!flush()) return {};
    return out;
}

std::string positionName(uint32_t position) {
    for (const auto& [n, id] : kChannelNames) {
        if (id == position) return n;
    }
    return {};
}

void readNodeProps(NodeRecord& n, const spa_dict* p) {
    // A missing or negative id leaves the record's own value in place.
    if (auto c = intProp(p, PW_KEY_CLIENT_ID); c && *c >= 0) n.clientId = uint32_t(*c);
    n.name = textProp(p, PW_KEY_NODE_NAME);
    n.description = textProp(p, PW_KEY_NODE_DESCRIPTION);
    n.serial = textProp(p, PW_KEY_OBJECT_SERIAL);
    n.mediaClass = textProp(p, PW_KEY_MEDIA_CLASS);
    n.appId = textProp(p, PW_KEY_APP_ID);
    n.appName = textProp(p, PW_KEY_APP_NAME);
    n.binary = textProp(p, PW_KEY_APP_PROCESS_BINARY);
    n.pid = pidProp(p, PW_KEY_APP_PROCESS_ID);
    n.positions = parsePositions(textProp(p, SPA_KEY_AUDIO_POSITION));
    // Presence is what counts: any value that is not empty marks the stream, even "false".
    n.recorder = !textProp(p, kRecorderStreamKey).empty();
    n.driver = textProp(p, PW_KEY_NODE_DRIVER) == "true";
    n.group = textProp(p, PW_KEY_NODE_GROUP);
    n.linkGroup = textProp(p, PW_KEY_NODE_LINK_GROUP);
    auto ch = intProp(p, SPA_KEY_AUDIO_CHANNELS);
    // A declared count wins over the number of positions. With neither it stays 0, and
    // sourceInfoOf() counts ports instead.
    n.channels = ch && *ch > 0 ? uint32_t(*ch) : uint32_t(n.positions.size());
    auto rate = intProp(p, SPA_KEY_AUDIO_RATE);
    n.rate = rate && *rate > 0 ? uint32_t(*rate) : 0;
}

void readClientProps(ClientRecord& c, const spa_dict* p) {
    c.pid = pidProp(p, PW_KEY_APP_PROCESS_ID);
    // The process id the client states about itself comes first; the one recorded for its
    // connection is used only when that is missing or not positive.
    if (!c.pid) c.pid = pidProp(p, PW_KEY_SEC_PID);
    c.portalAppId = textProp(p, "pipewire.access.portal.app_id");
    c.appId = textProp(p, PW_KEY_APP_ID);
    c.appName = textProp(p, PW_KEY_APP_NAME);
    c.binary = textProp(p, PW_KEY_APP_PROCESS_BINARY);
    c.access = textProp(p, PW_KEY_ACCESS);
}

void readPortProps(PortRecord& port, const spa_dict* p) {
    if (auto n = intProp(p, PW_KEY_NODE_ID); n && *n >= 0) port.nodeId = uint32_t(*n);
    port.channel = textProp(p, PW_KEY_AUDIO_CHANNEL);
    port.monitor = textProp(p, PW_KEY_PORT_MONITOR) == "true";
    port.name = textProp(p, PW_KEY_PORT_NAME);
}

LinkRecord linkRecordOf(uint32_t id, const spa_dict* props) {
    auto get = [&](const char* key) {
        auto v = intProp(props, key);
        // Missing, garbled and negative ids all become kNoObject, so a partly described link still
        // gives a record.
        return v && *v >= 0 ? uint32_t(*v) : kNoObject;
    };
    LinkRecord l;
    l.id = id;
    l.outNode = get(PW_KEY_LINK_OUTPUT_NODE);
    l.outPort = get(PW_KEY_LINK_OUTPUT_PORT);
    l.inNode = get(PW_KEY_LINK_INPUT_NODE);
    l.inPort = get(PW_KEY_LINK_INPUT_PORT);
    return l;
}

std::optional<int32_t> processIdOf(const NodeRecord& node, const ClientRecord* client) {
    // The node's own id wins over its client's, so one client that carries streams for several
    // processes is split among them.
    if (node.pid) return node.pid;
    return client ? client->pid : std::nullopt;
}

// ---- the view ----

GraphView buildGraphView(const GraphRecords& records, const ProcessIds& before) {
    GraphView out;
    HalView& v = out.hal;
    v.connected = true;
    std::string defaultSink;
    std::string defaultSource;
    for (const MetaRecord* m : records.metadata) {
        if (m->name == "default") {
            auto it = m->values.find("default.audio.sink");
            if (it != m->values.end()) defaultSink = nameOfJson(it->second);
            it = m->values.find("default.audio.source");
            if (it != m->values.end()) defaultSource = nameOfJson(it->second);
        } else if (m->name == "settings") {
            // In order of precedence: a forced rate above 0 ends the loop and fixes the rate. With
            // "clock.force-rate" at 0 and "clock.rate" at 48000, the graph rate is 48000 and the
            // allowed rates below decide whether it can change.
            for (const char* key : {"clock.force-rate", "clock.rate"}) {
                auto it = m->values.find(key);
                if (it == m->values.end()) continue;
                long rate = std::strtol(it->second.c_str(), nullptr, 10);
                if (rate > 0 && rate <= std::numeric_limits<int32_t>::max()) {
                    v.graphRate = uint32_t(rate);
                    v.oneRate = std::string(key) == "clock.force-rate";
                    break;
                }
            }
            if (!v.oneRate) {
                auto it = m->values.find("clock.allowed-rates");
                v.oneRate = it != m->values.end() && onlyRate(it->second) == v.graphRate;
            }
        }
    }
    v.defaultSinkName = defaultSink;

    // Processes by key: the pid, else the client for a stream whose process nobody names.
    std::map<std::string, Group> groups;
    // One pass in id order fills the devices and sources and adds each stream to its process's
    // group.
    for (const NodeRecord* n : records.nodes) {
        const AudioObjectID device = kDeviceBase + n->id;
        if (n->mediaClass == kSink) {
            v.deviceUIDs[device] = n->name;
            // The check for an empty name keeps a sink without a name from matching when no
            // default is set.
            if (n->name == defaultSink && !defaultSink.empty()) v.defaultOutput = device;
        }
        if (isSourceClass(n->mediaClass)) {
            v.sourcesVisible = true;
            v.deviceUIDs[device] = n->name;
            v.sources.push_back(sourceInfoOf(*n, records));
            if (n->name == defaultSource && !defaultSource.empty()) {
                v.defaultSource = v.sources.back();
            }
            // The first of several sources of that name (names are not unique), and only one
            // that a stream can name exactly: a name made valid UTF-8 may not be the node's.
            if (n->name == records.selectedSource && !records.selectedSource.empty() &&
                !n->serial.empty() && !v.input.selected) {
                v.input = v.sources.back();
                v.input.selected = true;
            }
        }
        if (n->mediaClass != kStreamOutput && n->mediaClass != kStreamInput) continue;
        // Streams marked as the recorder's own never form a process row.
        if (n->recorder) continue;
        const ClientRecord* client = findRecord(records.clients, n->clientId);
        const std::optional<int32_t> pid = processIdOf(*n, client);
        // The letter keeps the two number spaces apart: process 57 is "p57", client 57 is "c57".
        const std::string key =
            pid ? "p" + std::to_string(*pid) : "c" + std::to_string(n->clientId);
        Group& g = groups[key];
        g.pid = pid;
        addStream(g, *n, client, records);
    }
    // Without a usable selection the input is the default source, as it stands when none was
    // found.
    if (!v.input.selected) v.input = v.defaultSource;

    // Gathered before the nodes are looked at, so that nodes of our own process are not taken as
    // proof that other applications' nodes are visible.
    std::set<uint32_t> ownClients;
    for (const ClientRecord* c : records.clients) {
        if (c->pid && *c->pid == records.self) {
            ownClients.insert(c->id);
            v.ownClientRestricted = c->access == "restricted" || c->access == "flatpak";
        }
    }
    v.linkFactoryVisible = records.linkFactoryVisible;
    for (const NodeRecord* n : records.nodes) {
        if (n->recorder || ownClients.count(n->clientId)) continue;
        if (n->mediaClass == kSink || n->mediaClass == kStreamOutput) v.othersVisible = true;
    }

    // Stable ids: a process keeps its id for as long as it has a stream.
    out.ids.next = before.next;
    for (auto& [key, g] : groups) {
        auto known = before.byKey.find(key);
        // With "p100" known as 1 and next at 2, a new "p200" gets 2 and next becomes 3.
        const AudioObjectID id = known != before.byKey.end() ? known->second : out.ids.next++;
        // Only keys present now are carried over. A process whose last stream ends is forgotten
        // and gets a new id when it returns, since the counter does not go back.
        out.ids.byKey.emplace(key, id);
        // The last value is true only when the process has running playback and the mixer silences
        // all of it; a process that plays nothing is not silenced.
        v.procs.push_back({id, g.pid, g.bundle, g.input, g.output, g.devices, g.inputDevices,
                           g.appName, g.binary, g.portalAppId, g.appId,
                           g.output && !g.audibleOutput});
    }
    // The groups come in text order of their keys, "p10" before "p9", so the rows are put in id
    // order here.
    std::sort(v.procs.begin(), v.procs.end(),
              [](const ProcRow& a, const ProcRow& b) { return a.id < b.id; });
    return out;
}

}  // namespace tern::pw
