// Recovery reuses the live cut's rules (levels, gain, "micQuiet", digest) on the spools, in the
// order their cuts came, and touches nothing else in the directory.
#include "recording/recovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/events.h"
#include "platform/clock.h"
#include "recording/directory_lock.h"
#include "recording/manifest.h"
#include "recording/recorder.h"
#include "stream/echo_removal.h"
#include "stream/spool.h"
#include "stream/stream_writer.h"

namespace tern {

namespace {

struct SpoolFile {
    std::string stream;
    int64_t index = 0;
    std::filesystem::path path;
    Take take;
};

}  // namespace

int recoverRecording(const std::filesystem::path& dirIn) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(dirIn, ec);
    if (ec) {
        emitError("recover_failed", "cannot resolve " + dirIn.string() + ": " + ec.message());
        return 1;
    }
    DirectoryLock lock(dir);
    if (!lock.held()) {
        emitError("recover_failed", dir.string() + " is being recorded or cannot be opened");
        return 1;
    }
    std::unique_ptr<Manifest> manifest = Manifest::open(dir);
    if (!manifest) {
        emitError("recover_failed", "no readable manifest.json in " + dir.string());
        return 1;
    }

    std::set<std::pair<std::string, int64_t>> listed;
    for (const Json& entry : manifest->segments()) {
        auto stream = entry.find("stream");
        auto index = entry.find("index");
        if (stream != entry.end() && stream->is_string() && index != entry.end() &&
            index->is_number_integer()) {
            listed.emplace(stream->get<std::string>(), index->get<int64_t>());
        }
    }

    std::vector<SpoolFile> spools;
    std::vector<std::filesystem::path> obsolete;  // deleted once the manifest is on disk
    // The call spools by cut, listed or not: the references of the microphone's echo.
    std::map<int64_t, Take> callReferences;
    const bool echoCancel = manifest->echoCancel();
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = parseSpoolFileName(it->path().filename().string());
        if (!name || (name->first != "call" && name->first != "mic")) continue;
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc) || it->is_symlink(typeEc)) continue;
        if (listed.count(*name) != 0) {
            // Killed between listing its segment and deleting it.
            obsolete.push_back(it->path());
            if (echoCancel && name->first == "call") {
                try {
                    if (auto reference = takeFromSpool(it->path()))
                        callReferences.emplace(reference->period, std::move(*reference));
                } catch (const std::exception&) {
                    // Without its reference the microphone segment is recovered as heard.
                }
            }
            continue;
        }
        std::optional<Take> take;
        try {
            take = takeFromSpool(it->path());
        } catch (const std::exception& e) {
            emitError("recover_failed", it->path().string() + ": " + e.what());
            continue;
        }
        if (!take) {
            emitError("recover_failed", it->path().string() + " is not a spool");
            continue;
        }
        if (take->sampleCount() == 0) {
            obsolete.push_back(it->path());
            continue;
        }
        if (echoCancel && name->first == "call") callReferences.emplace(take->period, *take);
        spools.push_back(SpoolFile{name->first, name->second, it->path(), std::move(*take)});
    }
    if (ec) {
        emitError("recover_failed", "cannot read " + dir.string() + ": " + ec.message());
        return 1;
    }
    // The order of the live cuts: by cut, the call before the microphone.
    std::sort(spools.begin(), spools.end(), [](const SpoolFile& a, const SpoolFile& b) {
        return std::make_tuple(a.take.period, a.stream != "call", a.index) <
               std::make_tuple(b.take.period, b.stream != "call", b.index);
    });

    bool complete = true;
    std::vector<Json> events;
    std::map<int64_t, float> callLevels;
    std::unique_ptr<EchoRemoval> echoRemoval;
    for (SpoolFile& spool : spools) {
        const bool isMic = spool.stream == "mic";
        auto reference = callReferences.find(spool.take.period);
        if (isMic && reference != callReferences.end() && !spool.take.echoCancelled) {
            // As the live cut would have: the canceller learns from cut to cut in their order.
            try {
                if (!echoRemoval) echoRemoval = std::make_unique<EchoRemoval>();
                spool.take = echoRemoval->remove(spool.take, reference->second);
            } catch (const std::exception& e) {
                emitError("echo_cancel_failed", spool.path.string() + ": " + e.what());
            }
        }
        FinishedSegment segment;
        try {
            segment = encodeTake(spool.stream, dir, spool.take, isMic);
        } catch (const std::exception& e) {
            emitError("encode_failed",
                      spool.stream + " segment " + std::to_string(spool.index) + ": " + e.what());
            complete = false;
            continue;
        }
        bool quiet = false;
        if (isMic) {
            auto it = callLevels.find(segment.period);
            quiet = micQuiet(it == callLevels.end() ? 0.0f : it->second, segment.level);
        } else {
            callLevels[segment.period] = segment.level;
        }
        Json entry = segmentEntry(segment, quiet, !isMic && segment.blocked, 0);
        manifest->add(entry);
        events.push_back(std::move(entry));
        obsolete.push_back(spool.path);
    }

    Json counts{{"call", 0}, {"mic", 0}};
    for (const Json& entry : manifest->segments()) {
        auto stream = entry.find("stream");
        if (stream != entry.end() && stream->is_string() && counts.contains(*stream)) {
            counts[stream->get<std::string>()] =
                counts[stream->get<std::string>()].get<int64_t>() + 1;
        }
    }
    // A recording that was stopped and left nothing to recover stays as it is.
    if (!events.empty() || !manifest->stopped()) {
        if (!manifest->finishRecovered(counts, wallMs())) {
            emitError("recover_failed", "cannot write the manifest in " + dir.string());
            return 1;
        }
    }
    for (const auto& path : obsolete) {
        std::error_code removeEc;
        std::filesystem::remove(path, removeEc);
    }
    for (Json& entry : events)
        emit("segment", std::move(entry));
    emit("recovered", Json{{"dir", dir.string()}, {"counts", std::move(counts)}});
    return complete ? 0 : 1;
}

}  // namespace tern
