// Whether the call tap and the microphone are served by one node of ours or by two. One node
// with the call's and the microphone's input ports wakes once per graph cycle instead of twice,
// but a node linked to two graph groups joins them: one driver then clocks both, which changes
// the latency, the grouping and (on hardware) the resampling of every other application in them.
// So one node only where the graph already runs both on one driver without us. A pure rule over
// the graph's records, so that every arrangement is a table test.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/pipewire/graph_view.h"

namespace tern::pw {

enum class CaptureForm { TwoNodes, OneNode };

// The most microphone channels the tap's node has ports for; a source with more keeps a stream.
inline constexpr uint32_t kSharedNodeMicPorts = 8;

struct CaptureFormInput {
    // The graph as last heard, each list in any order.
    std::vector<const NodeRecord*> nodes;
    std::vector<const LinkRecord*> links;
    // Our own nodes: their links are left out, so that the choice never confirms itself.
    std::set<uint32_t> ours;
    // The nodes the call tap takes from (the tapped playback streams); may be empty.
    std::vector<uint32_t> callNodes;
    uint32_t source = kNoObject;  // the microphone's source
    // Every channel the microphone reads has an output port of the source of its own position.
    bool micPortsMatch = false;
    uint32_t micChannels = 0;
    // The graph's rate cannot change (the node's ports run at it, where a stream converts).
    bool oneRate = false;
};

CaptureForm chooseCaptureForm(const CaptureFormInput& in);

}  // namespace tern::pw
