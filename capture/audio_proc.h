// One audio process as the queries see it, and the "apps" filter shared by tap and supervision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tern {

struct AudioProc {
    uint32_t id = 0;
    int32_t pid = -1;
    std::string bundle;
    bool input = false;
    bool output = false;
};

using AppList = std::optional<std::vector<std::string>>;

// Without apps every bundle matches; otherwise a bundle equal to an app, or an app followed by
// "." and more (an application's own sub-processes). Exact and case-sensitive.
inline bool bundleMatchesApps(const std::string& bundle, const AppList& apps) {
    if (!apps) return true;
    for (const auto& app : *apps) {
        if (bundle == app) return true;
        if (bundle.size() > app.size() && bundle.compare(0, app.size(), app) == 0 &&
            bundle[app.size()] == '.') {
            return true;
        }
    }
    return false;
}

// Whether two bundles name one application: equal and not empty, or one is the other followed
// by "." and more (an application's own sub-processes).
inline bool sameApplication(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    const std::string& shorter = a.size() <= b.size() ? a : b;
    const std::string& longer = a.size() <= b.size() ? b : a;
    return longer == shorter ||
           (longer.size() > shorter.size() && longer.compare(0, shorter.size(), shorter) == 0 &&
            longer[shorter.size()] == '.');
}

}  // namespace tern
