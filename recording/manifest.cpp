// Keeps the document in memory and replaces the file atomically, so that a reader, or a
// recorder killed mid-write, only ever leaves the previous or the new complete document.
#include "recording/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

namespace {

constexpr char kFileName[] = "manifest.json";

// The deepest nesting of arrays and objects in JSON text, counted outside strings; the parser
// and the writer recurse that deep.
int nestingDepth(const std::string& text) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

bool isNumber(const Json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_number();
}

// What this recorder writes: the version, both start times and the tap at the root, and
// entries that name their stream, index, file and digest.
std::optional<std::string> shapeProblem(const Json& doc) {
    if (!doc.is_object()) return "not a JSON object";
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<int64_t>() != PROTOCOL_VERSION) {
        return "no manifest version this recorder writes";
    }
    if (!isNumber(doc, "startMonoMs") || !isNumber(doc, "startWallMs")) return "no start times";
    auto tap = doc.find("tap");
    if (tap == doc.end() || !tap->is_object()) return "no tap";
    auto segments = doc.find("segments");
    if (segments == doc.end() || !segments->is_array()) return "no segment list";
    for (const Json& entry : *segments) {
        if (!entry.is_object()) return "a segment entry that is not an object";
        auto stream = entry.find("stream");
        auto index = entry.find("index");
        auto file = entry.find("file");
        auto digest = entry.find("sha256Base64");
        if (stream == entry.end() || !stream->is_string() ||
            (*stream != "call" && *stream != "mic") || index == entry.end() ||
            !index->is_number_integer() || index->get<int64_t>() < 0 || file == entry.end() ||
            !file->is_string() || digest == entry.end() || !digest->is_string()) {
            return "a segment entry this recorder did not write";
        }
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<Manifest> Manifest::open(const DirectoryRef& dir, std::string* problem) {
    auto refuse = [&](const std::string& why) -> std::unique_ptr<Manifest> {
        if (problem) *problem = why;
        return nullptr;
    };
    UniqueFd fd = openRegularAt(*dir, kFileName);
    if (!fd) {
        return refuse(errno == ENOENT
                          ? "no manifest.json"
                          : std::string("cannot open manifest.json as a regular file: ") +
                                std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse("cannot read manifest.json");
    if (static_cast<uint64_t>(st.st_size) > MAX_BYTES) return refuse("manifest.json is too large");
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refuse(std::string("cannot read manifest.json: ") + std::strerror(errno));
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
        // It may grow while read; the cap holds whatever fstat said.
        if (text.size() > MAX_BYTES) return refuse("manifest.json is too large");
    }
    if (nestingDepth(text) > MAX_DEPTH) return refuse("manifest.json is nested too deeply");
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) return refuse("manifest.json is not JSON");
    if (auto why = shapeProblem(doc)) return refuse("manifest.json is not a recording's: " + *why);
    std::vector<Json> segments;
    for (auto& entry : doc["segments"])
        segments.push_back(std::move(entry));
    doc.erase("segments");
    return std::unique_ptr<Manifest>(new Manifest(dir, std::move(doc), std::move(segments)));
}

Manifest::Manifest(DirectoryRef dir, Json root, std::vector<Json> segments)
    : dir_(std::move(dir)),
      url_(dir_->path() / kFileName),
      root_(std::move(root)),
      segments_(std::move(segments)) {}

Manifest::Manifest(const std::filesystem::path& dir, double startMono, double startWall,
                   std::optional<double> offsetMs, std::optional<double> offsetMeasuredAtMs,
                   Json tap, bool echoCancel)
    : Manifest(Directory::open(dir), startMono, startWall, offsetMs, offsetMeasuredAtMs,
               std::move(tap), echoCancel) {}

Manifest::Manifest(DirectoryRef dir, double startMono, double startWall,
                   std::optional<double> offsetMs, std::optional<double> offsetMeasuredAtMs,
                   Json tap, bool echoCancel)
    : dir_(std::move(dir)), url_(dir_->path() / kFileName), root_(Json::object()) {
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

void Manifest::remove() const {
    removeAt(*dir_, kFileName);
}

bool Manifest::echoCancel() const {
    auto it = root_.find("echoCancel");
    return it != root_.end() && it->is_boolean() && it->get<bool>();
}

bool Manifest::add(Json segment) {
    segments_.push_back(std::move(segment));
    return write();
}

bool Manifest::pauseFrom(double fromMs) {
    if (!root_.contains("pauses") || !root_["pauses"].is_array()) root_["pauses"] = Json::array();
    root_["pauses"].push_back(Json{{"fromMs", roundHalfAway(fromMs)}});
    return write();
}

bool Manifest::pauseTo(double toMs) {
    auto it = root_.find("pauses");
    if (it == root_.end() || !it->is_array() || it->empty()) return write();
    it->back()["toMs"] = roundHalfAway(toMs);
    return write();
}

bool Manifest::finish(Json counts, double stoppedWall) {
    const Json before = root_;
    root_["counts"] = std::move(counts);
    root_["stoppedWallMs"] = roundHalfAway(stoppedWall);
    if (write()) return true;
    // Only a document on disk may say that the recording is complete.
    root_ = before;
    return false;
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
    PrivateFile file = PrivateFile::create(dir_, kFileName);
    if (!writeAll(file.fd(), text)) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + url_.string());
    }
    file.commit(true);
}

}  // namespace tern
