// Rewrites a manifest as fast as it can until killed, for the test that kills it mid-write.
// Usage: manifest_churn DIR
#include <string>

#include "base/events.h"
#include "recording/manifest.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    tern::Manifest manifest(argv[1], 1000.5, 1.7e12, 12.25, 999.0,
                            tern::Json{{"mode", "mic_holder"}, {"permission", "granted"}});
    // Documents grow past one page so that a torn write would show.
    std::string padding(3000, 'x');
    for (int64_t i = 0;; ++i) {
        manifest.add(
            tern::Json{{"stream", i % 2 ? "mic" : "call"}, {"index", i}, {"file", padding}});
    }
}
