// Recovery reuses the live cut's rules (levels, gain, "micQuiet", digest) on the spools, in the
// order their cuts came. Everything it reads is checked first: a directory that is not a
// recording's, or a spool that cannot be used, ends it before anything changes.
#include "recording/recovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/events.h"
#include "platform/clock.h"
#include "platform/private_file.h"
#include "recording/directory_lock.h"
#include "recording/manifest.h"
#include "recording/recorder.h"
#include "stream/echo_removal.h"
#include "stream/finished_segment.h"
#include "stream/spool.h"
#include "stream/stream_writer.h"

namespace tern {

namespace {

struct SpoolFile {
    std::string stream;
    int64_t index = 0;
    FileAt file;
    Take take;
};

bool isRegularAt(const Directory& dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// A temporary file that a recorder killed mid-write left of one of the recording's files.
bool isOwnTemporary(const std::string& name) {
    const auto target = temporaryTarget(name);
    return target && (*target == "manifest.json" || parseSegmentFileName(*target) ||
                      parseSpoolFileName(*target));
}

int fail(const std::string& message) {
    emitError("recover_failed", message);
    return 1;
}

}  // namespace

int recoverRecording(const std::filesystem::path& dirIn) {
    std::error_code ec;
    const std::filesystem::path dirPath = std::filesystem::absolute(dirIn, ec);
    if (ec) return fail("cannot resolve " + displayText(dirIn.string()) + ": " + ec.message());
    const std::string shown = displayText(dirPath.string());
    DirectoryRef dir;
    try {
        dir = Directory::open(dirPath);
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        if (err == ENOENT) return fail(shown + " does not exist");
        if (err == ENOTDIR || err == ELOOP) return fail(shown + " is not a directory");
        return fail("cannot open " + shown + ": " + e.code().message());
    }
    std::string problem;
    std::unique_ptr<Manifest> manifest = Manifest::open(dir, &problem);
    if (!manifest) return fail(shown + " is not a recording: " + problem);
    DirectoryLock lock(dir);
    if (!lock.held()) return fail(shown + " is being recorded by a running recorder");
    // Read again under the lock: a recorder that was stopping may have completed it meanwhile.
    manifest = Manifest::open(dir, &problem);
    if (!manifest) return fail(shown + " is not a recording: " + problem);

    std::map<std::string, std::set<int64_t>> listed;
    for (const Json& entry : manifest->segments())
        listed[entry["stream"].get<std::string>()].insert(entry["index"].get<int64_t>());

    std::vector<std::string> names;
    try {
        names = listDirectory(*dir);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    std::vector<SpoolFile> spools;
    std::vector<std::string> obsolete;     // deleted once the manifest is on disk
    std::vector<std::string> temporaries;  // a killed recorder's unfinished files
    // The call spools by cut, listed or not: the references of the microphone's echo.
    std::map<int64_t, Take> callReferences;
    const bool echoCancel = manifest->echoCancel();
    std::map<std::string, uint64_t> replaced;
    bool usable = true;
    for (const std::string& name : names) {
        if (isOwnTemporary(name)) {
            if (isRegularAt(*dir, name)) temporaries.push_back(name);
            continue;
        }
        const auto spoolName = parseSpoolFileName(name);
        if (!spoolName || (spoolName->first != "call" && spoolName->first != "mic")) continue;
        const FileAt file{dir, name};
        const std::string where = displayText(file.string());
        if (!isRegularAt(*dir, name)) {
            usable = false;
            emitError("recover_failed", where + " is not a regular file; it is kept");
            continue;
        }
        if (listed[spoolName->first].count(spoolName->second) != 0) {
            // Killed between listing its segment and deleting it.
            obsolete.push_back(name);
            if (echoCancel && spoolName->first == "call") {
                try {
                    if (auto reference = takeFromSpool(file))
                        callReferences.emplace(reference->period, std::move(*reference));
                } catch (const std::exception&) {
                    // Without its reference the microphone segment is recovered as heard.
                }
            }
            continue;
        }
        std::optional<Take> take;
        uint64_t bad = 0;
        try {
            take = takeFromSpool(file, &problem, &bad);
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (!take) {
            usable = false;
            emitError("recover_failed", where + " cannot be used (" + problem + "); it is kept");
            continue;
        }
        replaced[spoolName->first] += bad;
        if (take->sampleCount() == 0) {
            obsolete.push_back(name);
            continue;
        }
        spools.push_back(SpoolFile{spoolName->first, spoolName->second, file, std::move(*take)});
    }
    // Each stream's segments number 0, 1, 2, ... without a hole: a spool numbered past what the
    // listed segments and the spools can fill is not this recording's.
    std::map<std::string, int64_t> spoolCount;
    for (const SpoolFile& spool : spools)
        spoolCount[spool.stream] += 1;
    for (const SpoolFile& spool : spools) {
        const auto end =
            static_cast<int64_t>(listed[spool.stream].size()) + spoolCount[spool.stream];
        if (spool.index >= end) {
            usable = false;
            emitError("recover_failed", displayText(spool.file.string()) +
                                            " is out of the segments' sequence (the next segments "
                                            "are numbered below " +
                                            std::to_string(end) + "); it is kept");
        }
    }
    if (!usable) return fail(shown + " was left unchanged: a spool cannot be used");

    for (const SpoolFile& spool : spools) {
        if (echoCancel && spool.stream == "call")
            callReferences.emplace(spool.take.period, spool.take);
    }
    // The order of the live cuts: by cut, the call before the microphone.
    std::sort(spools.begin(), spools.end(), [](const SpoolFile& a, const SpoolFile& b) {
        return std::make_tuple(a.take.period, a.stream != "call", a.index) <
               std::make_tuple(b.take.period, b.stream != "call", b.index);
    });

    bool complete = true;
    bool onDisk = true;  // the manifest on disk lists every segment encoded here
    std::vector<std::string> encoded;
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
                emitError("echo_cancel_failed", spool.file.string() + ": " + e.what());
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
        // Each write is the whole document: the last one decides.
        onDisk = manifest->add(entry);
        events.push_back(std::move(entry));
        encoded.push_back(spool.file.name);
    }

    Json counts{{"call", 0}, {"mic", 0}};
    for (const Json& entry : manifest->segments()) {
        const std::string stream = entry["stream"].get<std::string>();
        counts[stream] = counts[stream].get<int64_t>() + 1;
    }
    // A recording that was stopped and left nothing to recover stays as it is; one whose
    // segments could not all be encoded is completed by a later run.
    if (complete && (!events.empty() || !manifest->stopped())) {
        onDisk = manifest->finishRecovered(counts, wallMs());
    }
    // A spool goes only once a manifest on disk lists its segment.
    if (!onDisk) return fail("cannot write the manifest in " + shown + "; every spool is kept");
    for (const std::string& name : obsolete)
        removeAt(*dir, name);
    for (const std::string& name : encoded)
        removeAt(*dir, name);
    for (const std::string& name : temporaries)
        removeAt(*dir, name);
    for (Json& entry : events)
        emit("segment", std::move(entry));
    Json payload{{"dir", dirPath.string()}, {"counts", std::move(counts)}};
    if (!temporaries.empty()) payload["temporariesRemoved"] = temporaries.size();
    if (replaced["call"] + replaced["mic"] > 0) {
        payload["replacedSamples"] = Json{{"call", replaced["call"]}, {"mic", replaced["mic"]}};
    }
    if (complete) emit("recovered", std::move(payload));
    return complete ? 0 : 1;
}

}  // namespace tern
