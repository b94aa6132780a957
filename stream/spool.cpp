// Spools are written with explicit offsets, so the header can be rewritten in place while the
// samples grow behind it, and a short write never leaves half a sample on disk.
#include "stream/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/events.h"
#include "platform/private_file.h"
#include "stream/spool_sample.h"

namespace tern {

namespace {

// The magic, then the layout's version (the sample form) in its last byte.
constexpr char kMagic[7] = {'T', 'E', 'R', 'N', 'S', 'P', 'L'};
constexpr size_t kStreamAt = 48;
// "call" or "mic" with room to spare; the fixed gain follows it.
constexpr size_t kStreamBytes = 8;
constexpr size_t kGainAt = 56;
constexpr uint32_t kFlagBlocked = 1u;
constexpr uint32_t kFlagEchoCancelled = 2u;
// Says whether the bytes at kGainAt hold a gain at all; without the flag they stay zero and are
// not read back.
constexpr uint32_t kFlagGain = 4u;

// Header layout: magic and version, index, period, startMs, gapMs, flags, and from byte 48 the
// stream's name (zero-padded); the rest is zero.
}  // namespace

// Fields are copied byte by byte to fixed offsets in the machine's own byte order, so padding in
// SpoolHeader has no effect on the file. Moving an offset here means moving it in
// decodeSpoolHeader too.
void encodeSpoolHeader(const SpoolHeader& h, unsigned char (&out)[SPOOL_HEADER_BYTES]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, kMagic, sizeof kMagic);
    out[sizeof kMagic] = static_cast<unsigned char>(h.form);
    std::memcpy(out + 8, &h.index, 8);
    std::memcpy(out + 16, &h.period, 8);
    std::memcpy(out + 24, &h.startMs, 8);
    std::memcpy(out + 32, &h.gapMs, 8);
    const uint32_t flags = (h.blocked ? kFlagBlocked : 0u) |
                           (h.echoCancelled ? kFlagEchoCancelled : 0u) | (h.gain ? kFlagGain : 0u);
    std::memcpy(out + 40, &flags, 4);
    // Written for every form, but decodeSpoolHeader reads it back only for an encoded spool.
    out[44] = static_cast<unsigned char>(h.encoder);
    // At most 7 bytes are copied, so the field keeps a closing zero. A stream's name has to fit in
    // them, since decodeSpoolHeader compares it with the one in the file name.
    std::memcpy(out + kStreamAt, h.stream.data(), std::min(h.stream.size(), kStreamBytes - 1));
    if (h.gain) std::memcpy(out + kGainAt, &*h.gain, 4);
}

namespace {

// Cases are listed instead of casting the byte, so that an unknown version gives no form rather
// than an enum value nothing handles. A new form has to be added here to be readable.
std::optional<SpoolForm> formOf(unsigned char version) {
    switch (version) {
        case static_cast<unsigned char>(SpoolForm::Float32):
            return SpoolForm::Float32;
        case static_cast<unsigned char>(SpoolForm::Half16):
            return SpoolForm::Half16;
        case static_cast<unsigned char>(SpoolForm::Encoded):
            return SpoolForm::Encoded;
        default:
            return std::nullopt;
    }
}

// The form an open spool's header names; none for a file that is not a spool of ours.
std::optional<SpoolForm> formAt(int fd) {
    unsigned char bytes[sizeof kMagic + 1];
    if (!preadAll(fd, bytes, sizeof bytes, 0) || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
        return std::nullopt;
    }
    return formOf(bytes[sizeof kMagic]);
}

}  // namespace

// Index 3 of "mic" gives ".mic-0003.spool"; an index above 9999 simply takes more digits.
// parseSpoolFileName rebuilds names with this function, so both change together.
std::string spoolFileName(const std::string& stream, int64_t index) {
    char number[32];
    std::snprintf(number, sizeof number, "%04" PRId64, index);
    return "." + stream + "-" + number + ".spool";
}

std::optional<std::pair<std::string, int64_t>> parseSpoolFileName(const std::string& name) {
    constexpr std::string_view kSuffix = ".spool";
    // The length test comes first, so the suffix comparison and the substr below cannot start
    // before the name does.
    if (name.size() < 2 + kSuffix.size() || name[0] != '.' ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return std::nullopt;
    }
    const std::string stem = name.substr(1, name.size() - 1 - kSuffix.size());
    // The last dash separates the number, so a stream's name may hold dashes itself:
    // ".a-b-0012.spool" gives "a-b" and 12.
    const size_t dash = stem.rfind('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    const std::string digits = stem.substr(dash + 1);
    // Eighteen digits at most keep the sum below within int64_t, whose largest value has nineteen.
    if (digits.size() < 4 || digits.size() > 18) return std::nullopt;
    int64_t index = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + (c - '0');
    }
    std::pair<std::string, int64_t> out{stem.substr(0, dash), index};
    // Only the canonical spelling names a spool: "-03" or "-00003" are someone else's files.
    if (spoolFileName(out.first, index) != name) return std::nullopt;
    return out;
}

bool writeSpoolHeader(int fd, const SpoolHeader& header) {
    unsigned char bytes[SPOOL_HEADER_BYTES];
    encodeSpoolHeader(header, bytes);
    return pwriteAll(fd, bytes, sizeof bytes, 0);
}

int createSpoolFile(const FileAt& file, const SpoolHeader& header) {
    // Private whatever the umask: it holds the call's audio.
    try {
        // The header goes in before publish, so a failed header write returns without publishing.
        // On success the caller owns the released descriptor and has to close it.
        PrivateFile made = PrivateFile::create(file.dir, file.name);
        if (!writeSpoolHeader(made.fd(), header)) return -1;
        return made.publish().release();
    } catch (const std::exception&) {
        // A failure becomes -1 instead of an exception; SpoolWriter then accepts no samples, and
        // SegmentSpool goes on holding them in memory.
        return -1;
    }
}

// createSpoolFile uses the member file_ because the parameter has been moved from by then, so
// file_ has to be declared before fd_ in the class.
SpoolWriter::SpoolWriter(FileAt file, const SpoolHeader& header)
    : file_(std::move(file)), fd_(createSpoolFile(file_, header)), form_(header.form) {}

// Takes up an existing spool again after its first `count` samples: anything behind them is cut
// off and the header is replaced. The form comes from the file, not from the header passed in.
SpoolWriter::SpoolWriter(FileAt file, const SpoolHeader& header, uint64_t count)
    : file_(std::move(file)), count_(count) {
    fd_ = openRegularAt(*file_.dir, file_.name, O_RDWR).release();
    if (fd_ < 0) return;
    const std::optional<SpoolForm> form = formAt(fd_);
    if (form) form_ = *form;
    const auto size = static_cast<off_t>(SPOOL_HEADER_BYTES + count * spoolSampleBytes(form_));
    // The form is tested first, so a file that is not a spool of plain samples is closed before
    // the truncation or the header write can alter it.
    if (!form || *form == SpoolForm::Encoded || ::ftruncate(fd_, size) != 0 ||
        !writeHeader(header)) {
        ::close(fd_);
        fd_ = -1;
    }
}

SpoolWriter::~SpoolWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns how many whole samples reached the file; SegmentSpool::flush erases just those from
// memory and offers the rest again.
size_t SpoolWriter::append(std::span<const float> samples) {
    if (fd_ < 0 || samples.empty()) return 0;
    const size_t bytes = spoolSampleBytes(form_);
    // Derived from count_ and not from the file's size, so whatever a failed write left behind is
    // overwritten by the next append.
    const uint64_t offset = SPOOL_HEADER_BYTES + count_ * bytes;
    size_t written = 0;
    if (form_ == SpoolForm::Half16) {
        codes_.resize(samples.size());
        for (size_t i = 0; i < samples.size(); ++i)
            codes_[i] = toSpoolHalf(samples[i]);
        pwriteAll(fd_, codes_.data(), codes_.size() * bytes, offset, &written);
    } else {
        pwriteAll(fd_, samples.data(), samples.size_bytes(), offset, &written);
    }
    // With 4-byte samples, 10 bytes written make 2 whole samples, and the 2 bytes left over are
    // cut off below.
    const size_t whole = written / bytes;
    if (written % bytes != 0) {
        // Half a sample on disk would shift every later one; the rest is written again later.
        if (::ftruncate(fd_, static_cast<off_t>(offset + whole * bytes)) != 0) {
            ::close(fd_);
            // The writer takes nothing more after this, but count_ still includes the whole
            // samples, which remain readable at their offsets.
            fd_ = -1;
        }
    }
    count_ += whole;
    return whole;
}

// The form of the samples already in the file overrides the caller's: a header naming another
// sample size would make every sample read wrongly.
bool SpoolWriter::writeHeader(const SpoolHeader& header) {
    if (fd_ < 0) return false;
    SpoolHeader h = header;
    h.form = form_;
    return writeSpoolHeader(fd_, h);
}

// On false, SegmentSpool keeps its data marked unsynced and tries again at the next flush.
bool SpoolWriter::sync() {
    return fd_ >= 0 && ::fdatasync(fd_) == 0;
}

struct SpoolReplacement::File {
    PrivateFile file;
};

SpoolReplacement::SpoolReplacement(const FileAt& file, const SpoolHeader& header)
    : file_(std::make_unique<File>(File{PrivateFile::create(file.dir, file.name)})) {
    writeHeader(header);
}

// Defaulted here and not in the header, because the unique_ptr can delete a File only where that
// type is complete.
SpoolReplacement::~SpoolReplacement() = default;

// Unlike SpoolWriter::append this is all or nothing: a short write throws, and count_ moves only
// after a full one.
void SpoolReplacement::append(std::span<const float> samples) {
    const uint64_t offset = SPOOL_HEADER_BYTES + count_ * sizeof(float);
    if (!pwriteAll(file_->file.fd(), samples.data(), samples.size_bytes(), offset, nullptr)) {
        throw std::runtime_error("cannot write " + file_->file.finalPath().string() + ": " +
                                 std::strerror(errno));
    }
    count_ += samples.size();
}

void SpoolReplacement::writeHeader(const SpoolHeader& header) {
    SpoolHeader h = header;
    // Matches append, which stores plain floats whatever form the caller's header names.
    h.form = SpoolForm::Float32;
    if (!writeSpoolHeader(file_->file.fd(), h)) {
        throw std::runtime_error("cannot write " + file_->file.finalPath().string() + ": " +
                                 std::strerror(errno));
    }
}

void SpoolReplacement::commit() {
    file_->file.commit(true);
}

// Accepts a header only if each field is plausible and agrees with the file name. On refusal the
// reason goes to `problem`, which may be null.
std::optional<SpoolHeader> decodeSpoolHeader(const unsigned char (&bytes)[SPOOL_HEADER_BYTES],
                                             const std::string& fileName, std::string* problem) {
    auto refuse = [&](const std::string& why) -> std::optional<SpoolHeader> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    const auto name = parseSpoolFileName(fileName);
    if (!name) return refuse("not a spool's name");
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return refuse("no spool header");
    const std::optional<SpoolForm> form = formOf(bytes[sizeof kMagic]);
    if (!form) return refuse("a spool version this recorder does not read");
    SpoolHeader header;
    header.form = *form;
    std::memcpy(&header.index, bytes + 8, 8);
    std::memcpy(&header.period, bytes + 16, 8);
    std::memcpy(&header.startMs, bytes + 24, 8);
    std::memcpy(&header.gapMs, bytes + 32, 8);
    uint32_t flags = 0;
    std::memcpy(&flags, bytes + 40, 4);
    header.blocked = (flags & kFlagBlocked) != 0;
    header.echoCancelled = (flags & kFlagEchoCancelled) != 0;
    // The range test below is written as a negation so that a NaN, which fails both comparisons,
    // is refused as well.
    if ((flags & kFlagGain) != 0) {
        float gain = 0.0f;
        std::memcpy(&gain, bytes + kGainAt, 4);
        // No gain the recorder applies lies outside these.
        if (!(gain >= 1.0f && gain <= MAX_GAIN)) return refuse("no valid gain");
        header.gain = gain;
    }
    if (*form == SpoolForm::Encoded) {
        // Treats VisualOn as the highest known value; an encoder added after it needs this bound
        // raised. The test comes before the cast.
        if (bytes[44] > static_cast<unsigned char>(AacEncoder::VisualOn)) {
            return refuse("an encoder this recorder does not know");
        }
        header.encoder = static_cast<AacEncoder>(bytes[44]);
    }
    const char* stream = reinterpret_cast<const char*>(bytes + kStreamAt);
    // strnlen stops at the field's end, even if a damaged header has no zero there.
    header.stream.assign(stream, strnlen(stream, kStreamBytes));
    // Older spools carry no stream name; their name alone says it.
    if (!header.stream.empty() && header.stream != name->first) {
        return refuse("its header names another stream (" + displayText(header.stream) + ")");
    }
    // A spool copied or renamed to another number is refused here.
    if (header.index != name->second) {
        return refuse("its header names segment " + std::to_string(header.index));
    }
    if (header.period < 0) return refuse("a negative cut number");
    // NaN compares false with everything, so the sign test alone would let it through.
    if (!std::isfinite(header.startMs) || header.startMs < 0.0) {
        return refuse("no valid start time");
    }
    if (!std::isfinite(header.gapMs) || header.gapMs < 0.0) return refuse("no valid gap");
    return header;
}

std::optional<SpoolInfo> readSpoolInfo(const FileAt& file, std::string* problem) {
    auto refuse = [&](const std::string& why) -> std::optional<SpoolInfo> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    if (!parseSpoolFileName(file.name)) return refuse("not a spool's name");
    const UniqueFd fd = openRegularAt(*file.dir, file.name);
    if (!fd) return refuse(std::string("cannot open: ") + std::strerror(errno));
    unsigned char bytes[SPOOL_HEADER_BYTES];
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return refuse(std::string("cannot read: ") + std::strerror(errno));
    if (static_cast<uint64_t>(st.st_size) < SPOOL_HEADER_BYTES ||
        !preadAll(fd.get(), bytes, sizeof bytes, 0)) {
        return refuse("shorter than a spool's header");
    }
    std::optional<SpoolHeader> header = decodeSpoolHeader(bytes, file.name, problem);
    // decodeSpoolHeader has already stored the reason in `problem`.
    if (!header) return std::nullopt;
    SpoolInfo info;
    info.header = std::move(*header);
    // An encoded body is not a row of equal-sized samples, so count keeps its default and the
    // length checks below do not apply.
    if (info.header.form == SpoolForm::Encoded) return info;

    const uint64_t body = static_cast<uint64_t>(st.st_size) - SPOOL_HEADER_BYTES;
    const size_t sampleBytes = spoolSampleBytes(info.header.form);
    info.count = body / sampleBytes;
    const double durationMs = 1000.0 * static_cast<double>(info.count) / OUT_RATE;
    // One millisecond of slack: 24000 samples last 1000 ms, so a gap of 1000.5 passes and one of
    // 1001.5 is refused.
    if (info.header.gapMs > durationMs + 1.0) return refuse("no valid gap");
    if (body % sampleBytes != 0) return refuse("a partial sample at its end");
    if (info.count > SPOOL_MAX_SAMPLES) return refuse("longer than a segment can be");
    return info;
}

// Reads samples `from` up to `count`, a bound the caller sets, so a file still growing is read no
// further. With `from` at or past `count` the first read returns 0.
SpoolReader::SpoolReader(const FileAt& file, uint64_t count, uint64_t from)
    : left_(count > from ? count - from : 0) {
    fd_ = openRegularAt(*file.dir, file.name).release();
    if (fd_ < 0) {
        throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    }
    const std::optional<SpoolForm> form = formAt(fd_);
    if (!form || *form == SpoolForm::Encoded) {
        ::close(fd_);
        // Closed by hand, since the destructor does not run when a constructor throws.
        fd_ = -1;
        throw std::runtime_error("cannot read " + file.string() + ": not a spool of samples");
    }
    form_ = *form;
    offset_ = SPOOL_HEADER_BYTES + from * spoolSampleBytes(form_);
}

SpoolReader::~SpoolReader() {
    if (fd_ >= 0) ::close(fd_);
}

size_t SpoolReader::read(std::span<float> out) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, out.size()));
    if (n == 0) return 0;
    const size_t bytes = spoolSampleBytes(form_);
    if (form_ == SpoolForm::Half16) {
        codes_.resize(n);
        // A file shorter than promised throws; returning 0 instead would look like the segment's
        // normal end to finishFile.
        if (!preadAll(fd_, codes_.data(), n * bytes, offset_))
            throw std::runtime_error("spool ends early");
        for (size_t i = 0; i < n; ++i) {
            if (codes_[i] == SPOOL_HALF_NOT_FINITE) ++replaced_;
            out[i] = fromSpoolHalf(codes_[i]);
        }
    } else {
        if (!preadAll(fd_, out.data(), n * bytes, offset_))
            throw std::runtime_error("spool ends early");
        for (float& sample : out.first(n)) {
            // A NaN or infinity becomes silence and is counted, so no such value is passed on to
            // the encoder.
            if (!std::isfinite(sample)) {
                sample = 0.0f;
                ++replaced_;
            }
        }
    }
    offset_ += n * bytes;
    left_ -= n;
    return n;
}

}  // namespace tern
