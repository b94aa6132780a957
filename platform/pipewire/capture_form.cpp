#include "platform/pipewire/capture_form.h"

#include <map>
#include <string>

namespace tern::pw {

namespace {

// Union-find over node ids: the graph groups the graph runs together.
class Groups {
  public:
    uint32_t root(uint32_t id) {
        auto it = parent_.find(id);
        if (it == parent_.end()) return parent_[id] = id;
        if (it->second == id) return id;
        const uint32_t r = root(it->second);
        parent_[id] = r;
        return r;
    }
    void join(uint32_t a, uint32_t b) {
        const uint32_t ra = root(a), rb = root(b);
        if (ra != rb) parent_[ra] = rb;
    }

  private:
    std::map<uint32_t, uint32_t> parent_;
};

// What the graph joins without us: links between other nodes, and the groups nodes declare.
Groups groupsOf(const std::map<uint32_t, const NodeRecord*>& nodes,
                const std::vector<const LinkRecord*>& links) {
    Groups groups;
    for (const LinkRecord* l : links) {
        if (l == nullptr || nodes.count(l->outNode) == 0 || nodes.count(l->inNode) == 0) continue;
        groups.join(l->outNode, l->inNode);
    }
    std::map<std::string, uint32_t> firstOfGroup, firstOfLinkGroup;
    for (const auto& [id, n] : nodes) {
        if (!n->group.empty()) {
            auto [it, fresh] = firstOfGroup.emplace(n->group, id);
            if (!fresh) groups.join(it->second, id);
        }
        if (!n->linkGroup.empty()) {
            auto [it, fresh] = firstOfLinkGroup.emplace(n->linkGroup, id);
            if (!fresh) groups.join(it->second, id);
        }
    }
    return groups;
}

}  // namespace

CaptureForm chooseCaptureForm(const CaptureFormInput& in) {
    if (!in.oneRate || !in.micPortsMatch || in.micChannels == 0 ||
        in.micChannels > kSharedNodeMicPorts) {
        return CaptureForm::TwoNodes;
    }
    std::map<uint32_t, const NodeRecord*> nodes;
    for (const NodeRecord* n : in.nodes) {
        if (n != nullptr && in.ours.count(n->id) == 0) nodes[n->id] = n;
    }
    if (nodes.count(in.source) == 0) return CaptureForm::TwoNodes;

    Groups groups = groupsOf(nodes, in.links);
    std::set<uint32_t> involved{groups.root(in.source)};
    for (uint32_t call : in.callNodes) {
        if (nodes.count(call)) involved.insert(groups.root(call));
    }
    // Already one group: our node joins nothing.
    if (involved.size() == 1) return CaptureForm::OneNode;
    // Groups that none of their own nodes can drive all follow the graph's one fallback driver:
    // joining them changes no driver. A group with a driver of its own keeps its clock only
    // apart.
    for (const auto& [id, n] : nodes) {
        if (n->driver && involved.count(groups.root(id))) return CaptureForm::TwoNodes;
    }
    return CaptureForm::OneNode;
}

}  // namespace tern::pw
