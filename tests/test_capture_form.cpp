// Which form serves the call and the microphone, over plain records: one node only where the graph
// already runs the call's devices and the microphone on one driver without us.
#include "platform/pipewire/capture_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tern::pw {
namespace {

// Ids: 10 speaker, 20 microphone, 30 the call's playback stream, 40 the call's capture stream,
// 50 a second device, 60 another application's stream, 90 our tap node, 91 our mic stream.
struct Graph {
    std::map<uint32_t, NodeRecord> nodes;
    std::vector<LinkRecord> links;
    CaptureFormInput input;

    Graph() {
        node(10, true);
        node(20, true);
        node(30, false);
        node(40, false);
        node(90, false);
        node(91, false);
        link(30, 10);  // the call plays to the speaker
        link(20, 40);  // and captures the microphone
        input.callNodes = {30};
        input.source = 20;
        input.ours = {90, 91};
        input.micPortsMatch = true;
        input.micChannels = 2;
        input.oneRate = true;
        // Our own links, which would join everything.
        link(30, 90);
        link(20, 90);
        link(20, 91);
    }
    NodeRecord& node(uint32_t id, bool driver) {
        NodeRecord& n = nodes[id];
        n.id = id;
        n.driver = driver;
        return n;
    }
    void link(uint32_t out, uint32_t in) {
        LinkRecord l;
        l.id = uint32_t(1000 + links.size());
        l.outNode = out;
        l.inNode = in;
        links.push_back(l);
    }
    CaptureForm choose() {
        input.nodes.clear();
        input.links.clear();
        for (const auto& [id, n] : nodes)
            input.nodes.push_back(&n);
        for (const LinkRecord& l : links)
            input.links.push_back(&l);
        return chooseCaptureForm(input);
    }
};

struct Case {
    const char* name;
    std::function<void(Graph&)> arrange;
    CaptureForm want;
};

class CaptureFormTest : public ::testing::TestWithParam<Case> {};

TEST_P(CaptureFormTest, Chooses) {
    Graph g;
    GetParam().arrange(g);
    EXPECT_EQ(g.choose(), GetParam().want);
}

const Case kCases[] = {
    // Two devices, each driving its own group (a speaker and a microphone with clocks of their
    // own, the test session's null devices): one node would join their groups.
    {"TwoDrivers", [](Graph&) {}, CaptureForm::TwoNodes},
    // One device by the graph's account: its nodes always run on one driver.
    {"OneNodeGroup",
     [](Graph& g) {
         g.nodes[10].group = "card0";
         g.nodes[20].group = "card0";
     },
     CaptureForm::OneNode},
    {"OtherNodeGroups",
     [](Graph& g) {
         g.nodes[10].group = "card0";
         g.nodes[20].group = "card1";
     },
     CaptureForm::TwoNodes},
    // Linked inside (a loopback's two halves), or already joined by another application's links.
    {"OneLinkGroup",
     [](Graph& g) {
         g.nodes[10].linkGroup = "loop";
         g.nodes[20].linkGroup = "loop";
     },
     CaptureForm::OneNode},
    {"JoinedByAnotherApplication",
     [](Graph& g) {
         g.node(60, false);
         g.link(20, 60);
         g.link(60, 10);
     },
     CaptureForm::OneNode},
    // Neither can drive: both follow the graph's fallback driver already.
    {"NeitherDrives",
     [](Graph& g) {
         g.nodes[10].driver = false;
         g.nodes[20].driver = false;
     },
     CaptureForm::OneNode},
    {"OnlyTheSpeakerDrives", [](Graph& g) { g.nodes[20].driver = false; }, CaptureForm::TwoNodes},
    // The microphone's group reaches a driver through another application's stream.
    {"FollowerMicrophoneLinkedToADriver",
     [](Graph& g) {
         g.nodes[10].driver = false;
         g.nodes[20].driver = false;
         g.node(50, true);
         g.link(20, 60);
         g.node(60, false);
         g.link(60, 50);
     },
     CaptureForm::TwoNodes},
    // A call not playing yet joins nothing; one playing on two devices needs both to agree.
    {"NoCallStreamYet", [](Graph& g) { g.input.callNodes.clear(); }, CaptureForm::OneNode},
    {"CallOnTwoDevicesOneSharedWithTheMicrophone",
     [](Graph& g) {
         g.nodes[10].group = "card0";
         g.nodes[20].group = "card0";
         g.node(35, false);
         g.node(50, true);
         g.link(35, 50);
         g.input.callNodes = {30, 35};
     },
     CaptureForm::TwoNodes},
    {"CallStreamGoneFromTheGraph",
     [](Graph& g) {
         g.nodes[10].group = "card0";
         g.nodes[20].group = "card0";
         g.input.callNodes = {30, 77};
     },
     CaptureForm::OneNode},
    // What the node cannot take keeps two nodes, whatever the graph.
    {"SourceGone",
     [](Graph& g) {
         g.nodes[10].group = g.nodes[20].group = "card0";
         g.input.source = 25;
     },
     CaptureForm::TwoNodes},
    {"OurOwnNodeAsTheSource",
     [](Graph& g) {
         g.nodes[10].driver = g.nodes[20].driver = false;
         g.input.source = 91;
     },
     CaptureForm::TwoNodes},
    {"GraphRateCanChange",
     [](Graph& g) {
         g.nodes[10].group = g.nodes[20].group = "card0";
         g.input.oneRate = false;
     },
     CaptureForm::TwoNodes},
    {"UnpositionedMicrophone",
     [](Graph& g) {
         g.nodes[10].group = g.nodes[20].group = "card0";
         g.input.micPortsMatch = false;
     },
     CaptureForm::TwoNodes},
    {"MoreChannelsThanPorts",
     [](Graph& g) {
         g.nodes[10].group = g.nodes[20].group = "card0";
         g.input.micChannels = kSharedNodeMicPorts + 1;
     },
     CaptureForm::TwoNodes},
    {"NoChannels",
     [](Graph& g) {
         g.nodes[10].group = g.nodes[20].group = "card0";
         g.input.micChannels = 0;
     },
     CaptureForm::TwoNodes},
};

INSTANTIATE_TEST_SUITE_P(Graphs, CaptureFormTest, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tern::pw
