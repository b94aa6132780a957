// The graph's view over plain records, without an audio server: which streams make a process,
// the bundle's priority, the pid rule, devices and defaults through a headset's re-making, stable
// ids through restarts, recorders' own streams, and hostile properties.
#include "platform/pipewire/graph_view.h"

#include <gtest/gtest.h>
#include <spa/param/audio/raw.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tern::pw {
namespace {

// A graph as the mirror holds it, built up in a test's few lines.
struct Graph {
    std::map<uint32_t, NodeRecord> nodes;
    std::map<uint32_t, ClientRecord> clients;
    std::map<uint32_t, PortRecord> ports;
    std::map<uint32_t, LinkRecord> links;
    MetaRecord defaults{1, "default", {}};
    MetaRecord settings{2, "settings", {}};
    std::string selectedSource;
    int32_t self = 999;
    uint32_t nextLink = 5000;

    NodeRecord& device(uint32_t id, const std::string& mediaClass, const std::string& name,
                       uint32_t channels = 2, uint32_t rate = 0) {
        NodeRecord& n = nodes[id];
        n.id = id;
        n.mediaClass = mediaClass;
        n.name = name;
        n.serial = std::to_string(id + 100);
        n.channels = channels;
        n.rate = rate;
        n.state = "idle";
        return n;
    }
    // A running stream of `pid` (none: the node does not say) on client `clientId`.
    NodeRecord& stream(uint32_t id, const std::string& mediaClass, std::optional<int32_t> pid,
                       uint32_t clientId = kNoObject, const std::string& appId = "") {
        NodeRecord& n = nodes[id];
        n.id = id;
        n.mediaClass = mediaClass;
        n.pid = pid;
        n.clientId = clientId;
        n.appId = appId;
        n.state = "running";
        return n;
    }
    NodeRecord& playback(uint32_t id, std::optional<int32_t> pid, const std::string& appId = "") {
        return stream(id, "Stream/Output/Audio", pid, kNoObject, appId);
    }
    NodeRecord& capture(uint32_t id, std::optional<int32_t> pid, const std::string& appId = "") {
        return stream(id, "Stream/Input/Audio", pid, kNoObject, appId);
    }
    ClientRecord& client(uint32_t id, std::optional<int32_t> pid) {
        ClientRecord& c = clients[id];
        c.id = id;
        c.pid = pid;
        return c;
    }
    void link(uint32_t out, uint32_t in) {
        const uint32_t id = nextLink++;
        links[id] = {id, out, kNoObject, in, kNoObject};
    }
    void defaultsAre(const std::string& sink, const std::string& source) {
        defaults.values["default.audio.sink"] = "{\"name\":\"" + sink + "\"}";
        defaults.values["default.audio.source"] = "{\"name\":\"" + source + "\"}";
    }

    GraphView build(const ProcessIds& before = {}) const {
        GraphRecords r;
        for (const auto& [id, n] : nodes)
            r.nodes.push_back(&n);
        for (const auto& [id, c] : clients)
            r.clients.push_back(&c);
        for (const auto& [id, p] : ports)
            r.ports.push_back(&p);
        for (const auto& [id, l] : links)
            r.links.push_back(&l);
        r.metadata = {&defaults, &settings};
        r.linkFactoryVisible = true;
        r.selectedSource = selectedSource;
        r.self = self;
        return buildGraphView(r, before);
    }
};

// The rows' pids in id order, for the cases that only count processes.
std::vector<std::optional<int32_t>> pidsOf(const HalView& v) {
    std::vector<std::optional<int32_t>> pids;
    for (const ProcRow& p : v.procs)
        pids.push_back(p.pid);
    return pids;
}

const ProcRow* rowOf(const HalView& v, int32_t pid) {
    for (const ProcRow& p : v.procs) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

struct ProcessCase {
    const char* name;
    std::function<void(Graph&)> make;
    std::vector<std::optional<int32_t>> pids;  // the rows, in id order
    std::optional<std::string> bundleOfFirst = std::nullopt;
};

class Processes : public ::testing::TestWithParam<ProcessCase> {};

// Catches streams grouped into the wrong processes (a PulseAudio client's applications merged
// into one, a node without a pid dropped), the bundle taken from the wrong identifier, and a
// recorder's own stream counted as a call application or a microphone holder.
TEST_P(Processes, AreGroupedByThePidRule) {
    Graph g;
    GetParam().make(g);
    const HalView v = g.build().hal;
    EXPECT_EQ(pidsOf(v), GetParam().pids);
    if (GetParam().bundleOfFirst) {
        ASSERT_FALSE(v.procs.empty());
        EXPECT_EQ(v.procs[0].bundle, GetParam().bundleOfFirst);
    }
}

const ProcessCase kProcessCases[] = {
    {"NativeApplication", [](Graph& g) { g.playback(10, 100, "org.call"); }, {100}, "org.call"},
    {"TwoStreamsOneProcess",
     [](Graph& g) {
         g.playback(10, 100);
         g.capture(11, 100);
     },
     {100}},
    // Every PulseAudio client reaches the server through one process: the node names its own.
    {"PulseClientsApart",
     [](Graph& g) {
         g.client(5, 300);
         g.stream(10, "Stream/Output/Audio", 101, 5);
         g.stream(11, "Stream/Output/Audio", 102, 5);
     },
     {101, 102}},
    {"PidFromTheClient",
     [](Graph& g) {
         g.client(5, 200);
         g.stream(10, "Stream/Output/Audio", std::nullopt, 5);
     },
     {200}},
    {"NoPidAnywhereGroupsByClient",
     [](Graph& g) {
         g.client(5, std::nullopt);
         g.stream(10, "Stream/Output/Audio", std::nullopt, 5);
         g.stream(11, "Stream/Input/Audio", std::nullopt, 5);
         g.stream(12, "Stream/Input/Audio", std::nullopt, 6);
     },
     {std::nullopt, std::nullopt}},
    {"DevicesAreNoProcesses",
     [](Graph& g) {
         g.device(40, "Audio/Sink", "speaker");
         g.device(41, "Audio/Source", "mic");
     },
     {}},
    // Ours or another recorder's, in whatever process: never a call application or holder.
    {"RecorderStreamsNeverCounted",
     [](Graph& g) {
         g.capture(10, 100).recorder = true;
         g.capture(11, 999).recorder = true;
         g.playback(12, 101).recorder = true;
         g.capture(13, 102);
     },
     {102}},
    {"BundleFromThePortalFirst",
     [](Graph& g) {
         g.client(5, 100).portalAppId = "org.sandboxed";
         g.client(5, 100).appId = "client.app";
         g.stream(10, "Stream/Output/Audio", 100, 5, "node.app");
     },
     {100},
     "org.sandboxed"},
    {"BundleFromTheNodeBeforeItsClient",
     [](Graph& g) {
         g.client(5, 100).appId = "client.app";
         g.stream(10, "Stream/Output/Audio", 100, 5, "node.app");
     },
     {100},
     "node.app"},
    {"BundleFromTheClientBeforeABinary",
     [](Graph& g) {
         g.client(5, 100).appId = "client.app";
         g.stream(10, "Stream/Output/Audio", 100, 5).binary = "softphone";
     },
     {100},
     "client.app"},
    {"BundleFromTheBinaryLast",
     [](Graph& g) {
         g.client(5, 100).binary = "client-binary";
         g.stream(10, "Stream/Output/Audio", 100, 5).binary = "softphone";
     },
     {100},
     "softphone"},
};

INSTANTIATE_TEST_SUITE_P(GraphView, Processes, ::testing::ValuesIn(kProcessCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Catches a process that plays or captures counted as not (or the reverse), devices that are not
// sinks or sources counted as its devices, and a muted call taken for a broken tap.
TEST(GraphView, RunningStreamsAndTheirDevices) {
    Graph g;
    g.device(40, "Audio/Sink", "speaker");
    g.device(41, "Audio/Source", "mic");
    g.playback(10, 100);
    g.capture(11, 100);
    g.link(10, 40);
    g.link(41, 11);
    g.playback(12, 101).state = "idle";
    g.capture(13, 101).state = "idle";  // paused links keep a muted call's microphone
    g.link(41, 13);
    g.link(12, 11);  // one stream into another is no device
    g.playback(14, 102).mute = true;
    g.playback(15, 103).mute = true;
    g.playback(16, 103);
    g.playback(17, 104).channelVolumes = {0.0f, 0.0f};
    const HalView v = g.build().hal;

    const ProcRow* call = rowOf(v, 100);
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->output);
    EXPECT_TRUE(call->input);
    EXPECT_EQ(call->devices, std::vector<AudioObjectID>{kDeviceBase + 40});
    EXPECT_EQ(call->inputDevices, std::vector<AudioObjectID>{kDeviceBase + 41});
    EXPECT_FALSE(call->outputMuted);
    const ProcRow* paused = rowOf(v, 101);
    ASSERT_NE(paused, nullptr);
    EXPECT_FALSE(paused->output);
    EXPECT_FALSE(paused->input);
    EXPECT_TRUE(paused->devices.empty());
    EXPECT_EQ(paused->inputDevices, std::vector<AudioObjectID>{kDeviceBase + 41});
    EXPECT_TRUE(rowOf(v, 102)->outputMuted);
    EXPECT_FALSE(rowOf(v, 103)->outputMuted);  // one stream of it is heard
    EXPECT_TRUE(rowOf(v, 104)->outputMuted);
}

// Catches a headset's re-made mono sink and source (another id, name, channel count and rate, as
// a profile switch makes them) not followed: the call's device, the default output and the
// source's format must be the new node's, whichever order the old ones went in.
TEST(GraphView, FollowsAHeadsetReMadeMono) {
    for (bool sinkFirst : {true, false}) {
        SCOPED_TRACE(sinkFirst ? "sink destroyed first" : "source destroyed first");
        Graph g;
        g.device(40, "Audio/Sink", "headset.a2dp");
        g.device(41, "Audio/Source", "headset.a2dp.mic", 2, 48000);
        g.defaultsAre("headset.a2dp", "headset.a2dp.mic");
        g.playback(10, 100);
        g.link(10, 40);
        const GraphView before = g.build();
        EXPECT_EQ(before.hal.defaultOutput, kDeviceBase + 40);

        // Half-way: one of the pair is gone, the other still there.
        g.nodes.erase(sinkFirst ? 40 : 41);
        g.links.clear();
        const GraphView between = g.build(before.ids);
        EXPECT_EQ(between.hal.defaultOutput, sinkFirst ? kAudioObjectUnknown : kDeviceBase + 40);
        g.nodes.erase(sinkFirst ? 41 : 40);

        g.device(50, "Audio/Sink", "headset.hfp", 1, 16000).positions = {SPA_AUDIO_CHANNEL_MONO};
        NodeRecord& mic = g.device(51, "Audio/Source", "headset.hfp.mic", 0, 8000);
        mic.positions = {SPA_AUDIO_CHANNEL_MONO};
        g.ports[60] = {60, 51, true, false, "MONO", ""};  // the node does not say its channels
        g.defaultsAre("headset.hfp", "headset.hfp.mic");
        g.link(10, 50);
        const HalView v = g.build(between.ids).hal;

        EXPECT_EQ(v.defaultOutput, kDeviceBase + 50);
        EXPECT_EQ(v.defaultSinkName, "headset.hfp");
        EXPECT_EQ(v.deviceUIDs.count(kDeviceBase + 40), 0u);
        EXPECT_EQ(v.deviceUIDs.at(kDeviceBase + 50), "headset.hfp");
        ASSERT_EQ(v.procs.size(), 1u);
        EXPECT_EQ(v.procs[0].id, before.hal.procs[0].id);
        EXPECT_EQ(v.procs[0].devices, std::vector<AudioObjectID>{kDeviceBase + 50});
        ASSERT_EQ(v.sources.size(), 1u);
        EXPECT_EQ(v.input.nodeId, 51u);
        EXPECT_EQ(v.input.channels, 1u);
        EXPECT_EQ(v.input.rate, 8000u);
        EXPECT_EQ(v.input.positions, std::vector<uint32_t>{SPA_AUDIO_CHANNEL_MONO});
    }
}

// Catches ids that move under the supervision: a process keeps its id while it has a stream
// (its node re-made, its stream closed and opened again in one round), and a restarted process
// (a new pid of the same bundle) is a new process with a new id, the old one gone for good.
TEST(GraphView, ProcessIdsThroughRestarts) {
    Graph g;
    g.playback(10, 100, "org.call");
    g.capture(11, 101, "org.other");
    const GraphView first = g.build();
    ASSERT_EQ(first.hal.procs.size(), 2u);
    const AudioObjectID callId = rowOf(first.hal, 100)->id;
    const AudioObjectID otherId = rowOf(first.hal, 101)->id;

    g.nodes.erase(10);
    g.playback(12, 100, "org.call");  // re-made, another channel count
    g.nodes[12].channels = 1;
    const GraphView remade = g.build(first.ids);
    EXPECT_EQ(rowOf(remade.hal, 100)->id, callId);
    EXPECT_EQ(rowOf(remade.hal, 101)->id, otherId);

    g.nodes.erase(12);
    g.playback(13, 200, "org.call");  // the application restarted
    const GraphView restarted = g.build(remade.ids);
    EXPECT_EQ(rowOf(restarted.hal, 100), nullptr);
    const ProcRow* again = rowOf(restarted.hal, 200);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->bundle, "org.call");
    EXPECT_NE(again->id, callId);
    EXPECT_NE(again->id, otherId);
    EXPECT_EQ(restarted.hal.procs.front().id, otherId);  // ascending id

    // Back to pid 100: not the old id, which is given to nobody again.
    g.nodes.erase(13);
    g.playback(14, 100, "org.call");
    const GraphView back = g.build(restarted.ids);
    EXPECT_NE(rowOf(back.hal, 100)->id, callId);
    EXPECT_GT(rowOf(back.hal, 100)->id, again->id);
}

// Catches the microphone's source chosen wrongly: a selected source is read only while it exists
// and a stream can name it exactly (by serial), the first of several of one name; otherwise the
// default source.
TEST(GraphView, TheInputSource) {
    Graph g;
    g.device(40, "Audio/Source", "usb", 1, 16000);
    g.device(41, "Audio/Source", "builtin", 2);
    g.device(42, "Audio/Source", "usb", 2);
    g.defaultsAre("speaker", "builtin");
    EXPECT_EQ(g.build().hal.input.nodeId, 41u);
    EXPECT_FALSE(g.build().hal.input.selected);

    g.selectedSource = "usb";
    HalView v = g.build().hal;
    EXPECT_EQ(v.input.nodeId, 40u);
    EXPECT_TRUE(v.input.selected);
    EXPECT_EQ(v.defaultSource.nodeId, 41u);
    EXPECT_EQ(v.sources.size(), 3u);

    g.nodes[40].serial.clear();  // cannot be named exactly
    EXPECT_EQ(g.build().hal.input.nodeId, 42u);
    g.nodes.erase(40);
    g.nodes.erase(42);
    v = g.build().hal;
    EXPECT_EQ(v.input.nodeId, 41u);
    EXPECT_FALSE(v.input.selected);
    g.defaults.values.clear();
    EXPECT_EQ(g.build().hal.input.nodeId, kNoObject);
}

// Catches a sandbox label taken for a refusal, or our own and recorders' nodes taken for other
// applications' that a tap could read.
TEST(GraphView, WhatOurClientMaySee) {
    Graph g;
    g.client(5, g.self).access = "flatpak";
    g.stream(10, "Stream/Input/Audio", g.self, 5).recorder = true;
    g.stream(11, "Stream/Output/Audio", std::nullopt, 5);
    HalView v = g.build().hal;
    EXPECT_TRUE(v.ownClientRestricted);
    EXPECT_FALSE(v.othersVisible);
    EXPECT_FALSE(v.sourcesVisible);
    g.playback(12, 100).recorder = true;
    EXPECT_FALSE(g.build().hal.othersVisible);
    g.device(40, "Audio/Sink", "speaker");
    v = g.build().hal;
    EXPECT_TRUE(v.othersVisible);
    g.client(5, g.self).access = "unrestricted";
    EXPECT_FALSE(g.build().hal.ownClientRestricted);
}

// Catches the graph's rate taken from a setting that is no rate.
TEST(GraphView, GraphRate) {
    Graph g;
    EXPECT_EQ(g.build().hal.graphRate, 48000u);
    g.settings.values["clock.rate"] = "44100";
    EXPECT_EQ(g.build().hal.graphRate, 44100u);
    g.settings.values["clock.force-rate"] = "0";
    EXPECT_EQ(g.build().hal.graphRate, 44100u);
    g.settings.values["clock.force-rate"] = "96000";
    EXPECT_EQ(g.build().hal.graphRate, 96000u);
    g.settings.values["clock.force-rate"] = "99999999999";
    g.settings.values["clock.rate"] = "-1";
    EXPECT_EQ(g.build().hal.graphRate, 48000u);
}

// Catches a graph whose rate may change taken for one that cannot: only a forced rate, or the
// only allowed one equal to the rate, holds.
TEST(GraphView, OneRate) {
    struct Case {
        const char* force;
        const char* allowed;  // nullptr: not said
        bool oneRate;
    };
    for (const Case& c :
         {Case{"0", "[ 48000 ]", true}, Case{"0", "[ 44100 48000 ]", false},
          Case{"0", "48000,44100", false}, Case{"0", "[ 44100 ]", false}, Case{"0", nullptr, false},
          Case{"0", "[ 48000x ]", false}, Case{"0", "[ 99999999999 ]", false},
          Case{"44100", "[ 48000 96000 ]", true}, Case{"0", "[ ]", false}}) {
        Graph g;
        g.settings.values["clock.rate"] = "48000";
        g.settings.values["clock.force-rate"] = c.force;
        if (c.allowed != nullptr) g.settings.values["clock.allowed-rates"] = c.allowed;
        EXPECT_EQ(g.build().hal.oneRate, c.oneRate)
            << c.force << " " << (c.allowed ? c.allowed : "-");
    }
}

// ---- properties as they arrive ----

struct Props {
    std::vector<spa_dict_item> items;
    spa_dict dict{};
    Props(std::initializer_list<std::pair<const char*, const char*>> kv) {
        for (const auto& [k, v] : kv)
            items.push_back(SPA_DICT_ITEM_INIT(k, v));
        dict = SPA_DICT_INIT(items.data(), uint32_t(items.size()));
    }
    const spa_dict* d() const { return &dict; }
};

struct PidCase {
    const char* name;
    const char* text;
    std::optional<int32_t> pid;
};

class PidProperty : public ::testing::TestWithParam<PidCase> {};

// Catches a hostile pid taken as a process: a number cut to 32 bits (which can name pid 1 or
// ours), zero or negative, or text after the digits.
TEST_P(PidProperty, IsAPositive32BitNumber) {
    const Props p{{"application.process.id", GetParam().text}};
    EXPECT_EQ(pidProp(p.d(), "application.process.id"), GetParam().pid);
}

const PidCase kPidCases[] = {
    {"Plain", "1234", 1234},
    {"Largest", "2147483647", 2147483647},
    {"Empty", "", std::nullopt},
    {"Zero", "0", std::nullopt},
    {"Negative", "-5", std::nullopt},
    {"TextAfter", "12abc", std::nullopt},
    {"Text", "self", std::nullopt},
    {"WrapsToOne", "4294967297", std::nullopt},
    {"PastInt32", "2147483648", std::nullopt},
    {"PastLong", "99999999999999999999999", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(GraphView, PidProperty, ::testing::ValuesIn(kPidCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Catches a hostile node pid that hides the client's real one, and a client whose own claim is
// hostile but whose server-set pid is good.
TEST(GraphView, PidRuleOverHostileProperties) {
    ClientRecord client;
    readClientProps(client,
                    Props{{"application.process.id", "-1"}, {"pipewire.sec.pid", "77"}}.d());
    EXPECT_EQ(client.pid, 77);
    NodeRecord node;
    readNodeProps(node, Props{{"application.process.id", "4294967297"}}.d());
    EXPECT_EQ(node.pid, std::nullopt);
    EXPECT_EQ(processIdOf(node, &client), 77);
    EXPECT_EQ(processIdOf(node, nullptr), std::nullopt);
    readNodeProps(node, Props{{"application.process.id", "55"}}.d());
    EXPECT_EQ(processIdOf(node, &client), 55);
}

// Catches names that are not UTF-8 reaching the view (and every event and manifest after it)
// as they came, and hostile numbers read as channel counts, rates or ids.
TEST(GraphView, PropertiesNotUtf8OrNotNumbers) {
    NodeRecord node;
    node.id = 40;
    readNodeProps(node, Props{{"node.name", "mic\xff\xfe"},
                              {"node.description", "Caf\xc3"},
                              {"media.class", "Audio/Source"},
                              {"object.serial", "140"},
                              {"audio.channels", "-2"},
                              {"audio.rate", "4294967296"},
                              {"audio.position", "[ FL FR ]"},
                              {"client.id", "x"}}
                            .d());
    EXPECT_EQ(node.name, "mic\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(node.description, "Caf\xef\xbf\xbd");
    EXPECT_EQ(node.channels, 2u);  // from the positions
    EXPECT_EQ(node.rate, 0u);
    EXPECT_EQ(node.clientId, kNoObject);
    EXPECT_EQ(node.positions, (std::vector<uint32_t>{SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}));

    Graph g;
    g.nodes[40] = node;
    g.defaultsAre("speaker", node.name);
    g.selectedSource = node.name;
    const HalView v = g.build().hal;
    EXPECT_EQ(v.deviceUIDs.at(kDeviceBase + 40), node.name);
    EXPECT_EQ(v.input.nodeId, 40u);
    EXPECT_EQ(v.input.description, "Caf\xef\xbf\xbd");

    PortRecord port;
    readPortProps(port, Props{{"node.id", "-3"}, {"audio.channel", "MONO"}}.d());
    EXPECT_EQ(port.nodeId, kNoObject);
    EXPECT_EQ(port.channel, "MONO");
    const LinkRecord link =
        linkRecordOf(7, Props{{"link.output.node", "10"}, {"link.input.node", "1e3"}}.d());
    EXPECT_EQ(link.outNode, 10u);
    EXPECT_EQ(link.inNode, kNoObject);
    EXPECT_EQ(parsePositions("[ FL XX ]"), std::vector<uint32_t>{});
}

}  // namespace
}  // namespace tern::pw
