// Keeps the document in memory and replaces the file atomically, so that a reader, or a
// recorder killed mid-write, only ever leaves the previous or the new complete document.
#include "recording/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "base/constants.h"
#include "platform/private_file.h"
#include "stream/finished_segment.h"
#include "stream/levels.h"

namespace tern {

namespace {

bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Json segmentEntry(const FinishedSegment& segment, bool micQuiet, bool callAudioBlocked,
                  int64_t tapRestarts) {
    return Json{
        {"stream", segment.stream},
        {"index", segment.index},
        {"file", segment.path},
        {"sha256Base64", segment.sha256Base64},
        {"deviceStartMs", segment.deviceStartMs},
        {"durationMs", segment.durationMs},
        {"micQuiet", micQuiet},
        {"callAudioBlocked", callAudioBlocked},
        {"levelDb", dbfs(segment.level)},
        {"gainDb", dbfs(segment.gain)},
        {"gapMs", segment.gapMs},
        {"tapRestarts", tapRestarts},
    };
}

std::unique_ptr<Manifest> Manifest::open(const std::filesystem::path& dir) {
    std::filesystem::path url = dir / "manifest.json";
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nullptr;
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return nullptr;
    std::vector<Json> segments;
    auto it = doc.find("segments");
    if (it != doc.end()) {
        if (!it->is_array()) return nullptr;
        for (auto& entry : *it)
            segments.push_back(std::move(entry));
        doc.erase("segments");
    }
    return std::unique_ptr<Manifest>(
        new Manifest(std::move(url), std::move(doc), std::move(segments)));
}

Manifest::Manifest(std::filesystem::path url, Json root, std::vector<Json> segments)
    : url_(std::move(url)), root_(std::move(root)), segments_(std::move(segments)) {}

Manifest::Manifest(const std::filesystem::path& dir, double startMono, double startWall,
                   std::optional<double> offsetMs, std::optional<double> offsetMeasuredAtMs,
                   Json tap, bool echoCancel)
    : url_(dir / "manifest.json"), root_(Json::object()) {
    root_["version"] = PROTOCOL_VERSION;
    root_["startMonoMs"] = roundHalfAway(startMono);
    root_["startWallMs"] = roundHalfAway(startWall);
    root_["tap"] = std::move(tap);
    if (offsetMs) root_["offsetMs"] = *offsetMs;
    if (offsetMeasuredAtMs) root_["offsetMeasuredAtMs"] = *offsetMeasuredAtMs;
    if (echoCancel) root_["echoCancel"] = true;
    // The first document proves the directory writable: its failure is the start's.
    store();
}

bool Manifest::echoCancel() const {
    auto it = root_.find("echoCancel");
    return it != root_.end() && it->is_boolean() && it->get<bool>();
}

bool Manifest::add(Json segment) {
    segments_.push_back(std::move(segment));
    return write();
}

bool Manifest::finish(Json counts, double stoppedWall) {
    root_["counts"] = std::move(counts);
    root_["stoppedWallMs"] = roundHalfAway(stoppedWall);
    return write();
}

bool Manifest::finishRecovered(Json counts, double stoppedWall) {
    root_["counts"] = std::move(counts);
    if (!stopped()) root_["stoppedWallMs"] = roundHalfAway(stoppedWall);
    root_["recovered"] = true;
    return write();
}

bool Manifest::write() const {
    try {
        store();
        return true;
    } catch (const std::exception&) {
        // The previous complete document stays; the next write tries again with all of it.
        return false;
    }
}

void Manifest::store() const {
    Json doc = root_;
    doc["segments"] = Json::array();
    for (const auto& s : segments_)
        doc["segments"].push_back(s);
    std::string text = jsonText(doc, 2);
    text.push_back('\n');

    // Only a complete, synced file under a fresh name may replace the manifest: a short write
    // (a full disk) or a kill before the rename leaves the previous document in place, and
    // nothing planted in the directory is written through.
    PrivateFile file = PrivateFile::create(url_.parent_path(), url_.filename().string());
    if (!writeAll(file.fd(), text)) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + url_.string());
    }
    file.commit(true);
}

}  // namespace tern
