// Keeps the document in memory and replaces the file atomically, so that a reader, or a
// recorder killed mid-write, only ever leaves the previous or the new complete document.
#include "recording/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/constants.h"
#include "stream/finished_segment.h"
#include "stream/levels.h"

namespace tern {

namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close (the last chance to see a write error) worked.
    bool close() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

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

// The whole text on disk in `path`, or false; a partial file is never reported as written.
bool writeDurably(const std::filesystem::path& path, const std::string& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    if (!writeAll(fd.get(), bytes)) return false;
    if (::fsync(fd.get()) != 0) return false;
    return fd.close();
}

void syncDirectory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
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
    Fd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
                   Json tap)
    : url_(dir / "manifest.json"), root_(Json::object()) {
    root_["version"] = PROTOCOL_VERSION;
    root_["startMonoMs"] = roundHalfAway(startMono);
    root_["startWallMs"] = roundHalfAway(startWall);
    root_["tap"] = std::move(tap);
    if (offsetMs) root_["offsetMs"] = *offsetMs;
    if (offsetMeasuredAtMs) root_["offsetMeasuredAtMs"] = *offsetMeasuredAtMs;
    write();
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
    Json doc = root_;
    doc["segments"] = Json::array();
    for (const auto& s : segments_)
        doc["segments"].push_back(s);
    auto text = jsonText(doc, 2);
    if (!text) return false;
    text->push_back('\n');

    // Only a complete, synced temporary file may replace the manifest: a short write (a full
    // disk) or a kill before the rename leaves the previous document in place, and the next
    // write tries again with the whole document.
    std::filesystem::path tmp = url_;
    tmp += ".tmp";
    if (!writeDurably(tmp, *text)) return false;
    if (std::rename(tmp.c_str(), url_.c_str()) != 0) return false;
    syncDirectory(url_.parent_path());
    return true;
}

}  // namespace tern
