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

}  // namespace tern
