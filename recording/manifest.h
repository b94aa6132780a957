// The recording's manifest.json: start times, tap summary, every listed segment and, after the
// stop, the per-stream counts. Rewritten whole after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/events.h"
#include "platform/private_file.h"

namespace tern {

struct FinishedSegment;

// The manifest entry (and "segment" event payload) of a listed segment.
Json segmentEntry(const FinishedSegment& segment, bool micQuiet, bool callAudioBlocked,
                  int64_t tapRestarts);

class Manifest {
  public:
    // The largest manifest read back, and the deepest nesting: a recording's own stays far
    // below both, and a planted one must not take the memory or the stack.
    static constexpr size_t MAX_BYTES = size_t{16} << 20;
    static constexpr int MAX_DEPTH = 16;

    // The document already in `dir`, to complete it; none when there is no manifest of this
    // recorder's shape (why in `problem`).
    static std::unique_ptr<Manifest> open(const DirectoryRef& dir, std::string* problem = nullptr);

    // Writes the first document; throws std::exception with the reason when it cannot.
    // `startMono` and `startWall` are rounded to whole milliseconds;
    // the offsets are stored as given, and only when given; "echoCancel" only when on.
    Manifest(DirectoryRef dir, double startMono, double startWall, std::optional<double> offsetMs,
             std::optional<double> offsetMeasuredAtMs, Json tap, bool echoCancel = false);
    Manifest(const std::filesystem::path& dir, double startMono, double startWall,
             std::optional<double> offsetMs, std::optional<double> offsetMeasuredAtMs, Json tap,
             bool echoCancel = false);

    // Appends one segment entry and rewrites the file; false when the file could not be
    // replaced (the previous document stays and the next write tries again).
    bool add(Json segment);
    // Adds a pause from `fromMs` (mono, rounded) to "pauses", without its end yet, and rewrites
    // the file; false as for `add`.
    bool pauseFrom(double fromMs);
    // Ends the last pause at `toMs` (rounded) and rewrites the file.
    bool pauseTo(double toMs);
    // Adds "counts" and the rounded stop time, then rewrites the file; when that fails the
    // document stays as it was.
    bool finish(Json counts, double stoppedWall);
    // After a recovery: the counts, "recovered", and the stop time unless one is there.
    bool finishRecovered(Json counts, double stoppedWall);
    bool stopped() const { return root_.contains("stoppedWallMs"); }
    // Whether the recording takes the call's echo out of its microphone segments.
    bool echoCancel() const;

    const std::filesystem::path& url() const { return url_; }
    // Removes the file (a start that fails leaves no recording behind).
    void remove() const;
    const Json& root() const { return root_; }
    const std::vector<Json>& segments() const { return segments_; }

  private:
    Manifest(DirectoryRef dir, Json root, std::vector<Json> segments);
    // Stores the document; false when that failed, which leaves the previous one in place,
    // and the next write tries again.
    bool write() const;
    // Stores the document or throws std::exception with the reason.
    void store() const;

    DirectoryRef dir_;
    std::filesystem::path url_;  // for messages
    Json root_;                  // every member but "segments"
    std::vector<Json> segments_;
};

}  // namespace tern
