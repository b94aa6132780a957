// The export reads nothing it has not checked: every listed segment's bytes are compared with
// their digest before anything is written, and each segment is decoded from the very bytes
// that were compared again as they were read. Samples are placed by the segments' listed times
// alone, so the file's time line is the recording's, whatever a decoder pads.
#include "recording/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/constants.h"
#include "base/events.h"
#include "platform/audio_file.h"
#include "platform/pcm.h"
#include "platform/private_file.h"
#include "platform/rate_converter.h"
#include "recording/manifest.h"
#include "stream/finished_segment.h"
#include "stream/spool.h"

namespace tern {

namespace {

constexpr int64_t kBlockSamples = 4096;
// A recording longer than this has progress reported on standard error.
constexpr double kProgressAfterSeconds = 60.0;
// The longest time line exported: a manifest that places a segment years away must not make
// the export write silence until the disk is full.
constexpr double kMaxSpanMs = 31.0 * 24 * 3600 * 1000;
// A segment's file is read into memory whole (so that what is decoded is what was compared with
// its digest); the longest segment takes some 30 MB even at the fallback encoder's rate.
constexpr uint64_t kMaxSegmentBytes = uint64_t{256} << 20;
constexpr int64_t kMaxDurationMs =
    static_cast<int64_t>(SPOOL_MAX_SAMPLES / static_cast<uint64_t>(OUT_RATE)) * 1000;

struct ExportFailure {
    std::string code;
    std::string message;
};

// A listed segment, as far as the export needs it.
struct ListedSegment {
    std::string stream;
    int64_t index = 0;
    std::string name;  // its file's name in the recording's directory
    std::string digest;
    SegmentSpan span;
};

// The manifest's entries, each checked: a file named as the recorder names its segments (so a
// planted entry cannot make us read outside the directory), whole times within reach.
std::vector<ListedSegment> listedSegments(const Manifest& manifest, const std::string& shown) {
    std::vector<ListedSegment> out;
    std::map<std::pair<std::string, int64_t>, bool> seen;
    for (const Json& entry : manifest.segments()) {
        ListedSegment s;
        s.stream = entry["stream"].get<std::string>();
        s.index = entry["index"].get<int64_t>();
        s.name = segmentFileName(s.stream, s.index);
        const std::string file = entry["file"].get<std::string>();
        const std::string what = s.stream + " segment " + std::to_string(s.index);
        if (std::filesystem::path(file).filename() != s.name) {
            throw ExportFailure{"export_failed", shown + ": " + what + " names the file " +
                                                     displayText(file) + ", not " + s.name};
        }
        auto start = entry.find("deviceStartMs");
        auto duration = entry.find("durationMs");
        if (start == entry.end() || !start->is_number() || !std::isfinite(start->get<double>()) ||
            duration == entry.end() || !duration->is_number_integer() ||
            duration->get<int64_t>() < 0 || duration->get<int64_t>() > kMaxDurationMs) {
            throw ExportFailure{"export_failed", shown + ": " + what + " has no usable times"};
        }
        if (seen[{s.stream, s.index}]) {
            throw ExportFailure{"export_failed", shown + ": " + what + " is listed twice"};
        }
        seen[{s.stream, s.index}] = true;
        s.digest = entry["sha256Base64"].get<std::string>();
        // Whole milliseconds, as the recorder writes them.
        s.span.deviceStartMs = std::round(start->get<double>());
        s.span.durationMs = duration->get<int64_t>();
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<uint8_t> bytesAt(const FileAt& file) {
    const UniqueFd fd = openRegularAt(*file.dir, file.name);
    if (!fd) {
        throw ExportFailure{"export_failed", "cannot open " + file.string() +
                                                 " as a regular file: " + std::strerror(errno)};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kMaxSegmentBytes) {
        throw ExportFailure{"export_failed", file.string() + " is larger than a segment can be"};
    }
    std::vector<uint8_t> bytes;
    std::array<uint8_t, 1 << 16> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw ExportFailure{"export_failed",
                                "cannot read " + file.string() + ": " + std::strerror(errno)};
        }
        if (n == 0) break;
        // It may grow while read; the cap holds whatever fstat said.
        if (bytes.size() + static_cast<size_t>(n) > kMaxSegmentBytes) {
            throw ExportFailure{"export_failed",
                                file.string() + " is larger than a segment can be"};
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
}

ExportFailure mismatch(const FileAt& file) {
    return {"digest_mismatch", file.string() + " does not match its sha256Base64 in manifest.json"};
}

// One segment's samples at the export's rate: the decoded audio cut or padded to exactly its
// listed length at 24 kHz, converted, then silence.
class SegmentSamples {
  public:
    SegmentSamples(std::unique_ptr<AudioFileReader> reader, int64_t durationMs, int rate,
                   int64_t skip, const std::string& shown)
        : reader_(std::move(reader)),
          inputLeft_(durationMs * static_cast<int64_t>(OUT_RATE) / 1000) {
        if (reader_->sampleRate() != OUT_RATE) {
            throw ExportFailure{"export_failed", shown + " is not 24 kHz audio"};
        }
        if (rate != static_cast<int>(OUT_RATE)) {
            converter_ =
                makeRateConverter(static_cast<int>(OUT_RATE), rate, uint32_t{kBlockSamples});
            if (!converter_) throw ExportFailure{"export_failed", "cannot convert to this rate"};
            room_.resize(rateConverterRoom(OUT_RATE, rate, uint32_t{kBlockSamples}));
        }
        std::vector<float> skipped(kBlockSamples);
        for (int64_t left = skip; left > 0;) {
            const int64_t n = std::min<int64_t>(left, kBlockSamples);
            read(std::span<float>(skipped).first(static_cast<size_t>(n)));
            left -= n;
        }
    }

    void read(std::span<float> out) {
        size_t done = 0;
        while (done < out.size()) {
            if (at_ == ready_.size()) refill();
            const size_t n = std::min(out.size() - done, ready_.size() - at_);
            std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin() + done);
            at_ += n;
            done += n;
        }
    }

  private:
    void refill() {
        std::vector<float> in(kBlockSamples, 0.0f);
        const auto want = static_cast<size_t>(std::min<int64_t>(inputLeft_, kBlockSamples));
        size_t got = 0;
        while (got < want) {
            const size_t n = reader_->read(std::span<float>(in).subspan(got, want - got));
            if (n == 0) break;  // shorter than listed: silence makes up the rest
            got += n;
        }
        inputLeft_ -= static_cast<int64_t>(want);
        at_ = 0;
        if (!converter_) {
            ready_ = std::move(in);
            return;
        }
        const int n = converter_->convert(in, room_);
        if (n < 0) throw ExportFailure{"export_failed", "the rate conversion failed"};
        ready_.assign(room_.begin(), room_.begin() + n);
    }

    std::unique_ptr<AudioFileReader> reader_;
    int64_t inputLeft_;  // samples at 24 kHz still to be taken from the decoder
    std::unique_ptr<RateConverter> converter_;  // none at 24 kHz
    std::vector<float> room_;
    std::vector<float> ready_;
    size_t at_ = 0;
};

// One stream's channel of the file, produced front to back.
class StreamTrack {
  public:
    StreamTrack(DirectoryRef dir, std::vector<ListedSegment> segments,
                std::vector<SegmentPlace> places, int rate)
        : dir_(std::move(dir)),
          segments_(std::move(segments)),
          places_(std::move(places)),
          rate_(rate) {}

    // The samples of [at, at + out.size()); each call continues where the last one ended.
    void fill(int64_t at, std::span<float> out) {
        size_t done = 0;
        while (done < out.size()) {
            const int64_t p = at + static_cast<int64_t>(done);
            while (next_ < places_.size() && places_[next_].start + places_[next_].length <= p) {
                source_.reset();
                ++next_;
            }
            const size_t left = out.size() - done;
            if (next_ == places_.size()) {
                std::fill(out.begin() + done, out.end(), 0.0f);
                return;
            }
            const SegmentPlace& place = places_[next_];
            if (p < place.start) {
                const auto n = static_cast<size_t>(std::min<int64_t>(left, place.start - p));
                std::fill_n(out.begin() + done, n, 0.0f);
                done += n;
                continue;
            }
            if (!source_) source_ = open(segments_[next_], place);
            const auto n =
                static_cast<size_t>(std::min<int64_t>(left, place.start + place.length - p));
            source_->read(out.subspan(done, n));
            done += n;
        }
    }

  private:
    std::unique_ptr<SegmentSamples> open(const ListedSegment& segment, const SegmentPlace& place) {
        const FileAt file{dir_, segment.name};
        std::vector<uint8_t> bytes = bytesAt(file);
        // Compared again as read: a file swapped since the check is not decoded.
        if (sha256Base64(bytes) != segment.digest) throw mismatch(file);
        try {
            return std::make_unique<SegmentSamples>(openAudioBytes(std::move(bytes), file.string()),
                                                    segment.span.durationMs, rate_, place.skip,
                                                    file.string());
        } catch (const AudioFileError& e) {
            throw ExportFailure{"export_failed", e.what()};
        }
    }

    DirectoryRef dir_;
    std::vector<ListedSegment> segments_;
    std::vector<SegmentPlace> places_;
    int rate_;
    size_t next_ = 0;  // the first segment not yet wholly produced
    std::unique_ptr<SegmentSamples> source_;
};

DirectoryRef openRecording(const std::filesystem::path& path, const std::string& shown) {
    try {
        return Directory::open(path);
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        if (err == ENOENT) throw ExportFailure{"export_failed", shown + " does not exist"};
        if (err == ENOTDIR || err == ELOOP) {
            throw ExportFailure{"export_failed", shown + " is not a directory"};
        }
        throw ExportFailure{"export_failed", "cannot open " + shown + ": " + e.code().message()};
    }
}

// The output's directory as the person named it (links included) and the file's name in it.
FileAt outputFile(const std::filesystem::path& out) {
    std::error_code ec;
    const std::filesystem::path parent = out.has_parent_path() ? out.parent_path() : ".";
    const std::filesystem::path real = std::filesystem::canonical(parent, ec);
    if (ec) {
        throw ExportFailure{
            "export_failed",
            "cannot open directory " + displayText(parent.string()) + ": " + ec.message()};
    }
    try {
        return FileAt{Directory::open(real), out.filename().string()};
    } catch (const std::system_error& e) {
        throw ExportFailure{"export_failed", e.what()};
    }
}

int64_t placedEnd(const std::vector<SegmentPlace>& places) {
    int64_t end = 0;
    for (const SegmentPlace& p : places)
        end = std::max(end, p.start + p.length);
    return end;
}

int run(const ExportOptions& options) {
    std::error_code ec;
    const std::filesystem::path dirPath = std::filesystem::absolute(options.dir, ec);
    const std::string shown = displayText((ec ? options.dir : dirPath).string());
    const DirectoryRef dir = openRecording(dirPath, shown);
    std::string problem;
    const std::unique_ptr<Manifest> manifest = Manifest::open(dir, &problem);
    if (!manifest) throw ExportFailure{"export_failed", shown + " is not a recording: " + problem};
    std::vector<ListedSegment> all = listedSegments(*manifest, shown);
    if (all.empty()) throw ExportFailure{"export_failed", shown + " holds no segments"};

    // Every digest before anything is written.
    for (const ListedSegment& s : all) {
        const FileAt file{dir, s.name};
        std::string digest;
        try {
            digest = fileSha256Base64(file, false);
        } catch (const AudioFileError& e) {
            throw ExportFailure{"export_failed", e.what()};
        }
        if (digest != s.digest) throw mismatch(file);
    }

    // Time zero is the earliest segment of either stream, so that the files of one stream and
    // of both line up, and each stream's segments follow in order of their start.
    std::stable_sort(all.begin(), all.end(), [](const ListedSegment& a, const ListedSegment& b) {
        return a.span.deviceStartMs < b.span.deviceStartMs;
    });
    const double zeroMs = all.front().span.deviceStartMs;
    std::map<std::string, std::vector<ListedSegment>> byStream;
    for (ListedSegment& s : all) {
        if (s.span.deviceStartMs - zeroMs > kMaxSpanMs) {
            throw ExportFailure{"export_failed", shown + ": the segments span more than 31 days"};
        }
        byStream[s.stream].push_back(std::move(s));
    }
    std::map<std::string, std::vector<SegmentPlace>> places;
    int64_t total = 0;
    for (const auto& [stream, segments] : byStream) {
        std::vector<SegmentSpan> spans;
        for (const ListedSegment& s : segments)
            spans.push_back(s.span);
        places[stream] = placeSegments(spans, zeroMs, options.rate);
        total = std::max(total, placedEnd(places[stream]));
    }

    std::vector<std::string> streams;
    if (options.streams != ExportStreams::Mic) streams.push_back("call");
    if (options.streams != ExportStreams::Call) streams.push_back("mic");
    std::vector<StreamTrack> tracks;
    for (const std::string& stream : streams)
        tracks.emplace_back(dir, byStream[stream], places[stream], options.rate);

    const FileAt out = outputFile(options.out);
    const auto channels = static_cast<int>(tracks.size());
    std::unique_ptr<SoundFileWriter> writer;
    try {
        writer = openSoundFileForWriting(out, options.format, options.rate, channels);
    } catch (const AudioFileError& e) {
        throw ExportFailure{"export_failed", e.what()};
    }
    const bool reportProgress = static_cast<double>(total) / options.rate > kProgressAfterSeconds;
    int reportedTenths = 0;
    std::vector<std::vector<float>> block(tracks.size(), std::vector<float>(kBlockSamples));
    std::vector<int16_t> frames(static_cast<size_t>(kBlockSamples) * tracks.size());
    for (int64_t at = 0; at < total; at += kBlockSamples) {
        const auto n = static_cast<size_t>(std::min<int64_t>(kBlockSamples, total - at));
        for (size_t c = 0; c < tracks.size(); ++c) {
            tracks[c].fill(at, std::span<float>(block[c]).first(n));
            for (size_t i = 0; i < n; ++i)
                frames[i * tracks.size() + c] = floatToS16(block[c][i]);
        }
        try {
            writer->write(std::span<const int16_t>(frames).first(n * tracks.size()));
        } catch (const AudioFileError& e) {
            throw ExportFailure{"export_failed", e.what()};
        }
        const auto tenths = static_cast<int>(10 * (at + static_cast<int64_t>(n)) / total);
        if (reportProgress && tenths > reportedTenths && tenths < 10) {
            reportedTenths = tenths;
            logLine("export: " + std::to_string(10 * tenths) + "% of " +
                    std::to_string(total / options.rate) + " s");
        }
    }
    try {
        writer->close();
    } catch (const AudioFileError& e) {
        throw ExportFailure{"export_failed", e.what()};
    }
    const std::filesystem::path shownOut = std::filesystem::absolute(options.out, ec);
    emit("exported", Json{{"file", (ec ? options.out : shownOut).string()},
                          {"dir", dirPath.string()},
                          {"streams", streams},
                          {"rate", options.rate},
                          {"durationMs", total * 1000 / options.rate}});
    return 0;
}

}  // namespace

std::vector<SegmentPlace> placeSegments(std::span<const SegmentSpan> segments, double zeroMs,
                                        int rate) {
    std::vector<SegmentPlace> out;
    const int64_t perMs = rate / 1000;
    int64_t end = std::numeric_limits<int64_t>::min();
    for (const SegmentSpan& s : segments) {
        SegmentPlace p;
        p.start = std::llround(s.deviceStartMs - zeroMs) * perMs;
        p.length = s.durationMs * perMs;
        if (p.start < end) {
            p.skip = std::min(end - p.start, p.length);
            p.start += p.skip;
            p.length -= p.skip;
        }
        end = std::max(end, p.start + p.length);
        out.push_back(p);
    }
    return out;
}

int exportRecording(const ExportOptions& options) {
    try {
        return run(options);
    } catch (const ExportFailure& f) {
        emitError(f.code, f.message);
        return 1;
    }
}

}  // namespace tern
