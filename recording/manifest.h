// The recording's manifest.json: start times, tap summary, every listed segment and, after the
// stop, the per-stream counts. Rewritten whole after every change.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/events.h"

namespace tern {

class Manifest {
  public:
    // Writes the first document. `startMono` and `startWall` are rounded to whole milliseconds;
    // the offsets are stored as given, and only when given.
    Manifest(const std::filesystem::path& dir, double startMono, double startWall,
             std::optional<double> offsetMs, std::optional<double> offsetMeasuredAtMs, Json tap);

    // Appends one segment entry and rewrites the file.
    void add(Json segment);
    // Adds "counts" and the rounded stop time, then rewrites the file.
    void finish(Json counts, double stoppedWall);

    const std::filesystem::path& url() const { return url_; }
    const Json& root() const { return root_; }
    const std::vector<Json>& segments() const { return segments_; }

  private:
    void write() const;

    std::filesystem::path url_;
    Json root_;  // every member but "segments"
    std::vector<Json> segments_;
};

}  // namespace tern
