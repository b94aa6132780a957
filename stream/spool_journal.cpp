// Frames are appended where the last write-out left its tail, and the new tail after them, in
// one write: the tail always belongs to the frames before it, and a write cut short leaves a
// record that fails its check, where the reader stops.
#include "stream/spool_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tern {

namespace {

// The first letter goes in the lowest byte, so a little-endian machine writes the tag as readable
// letters. The casts through unsigned char keep a negative char from spreading its sign over the
// other letters' bits.
constexpr uint32_t tag(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(d)) << 24;
}

constexpr uint32_t kFrameTag = tag('F', 'R', 'M', '1');
// A frame written with the end: the encoder's last ones run past the segment's samples into
// the padding, so they count only with the end that says where the samples stop.
constexpr uint32_t kLastFrameTag = tag('F', 'R', 'M', 'Z');
// Raw samples that no written frame holds yet. The record's value is the position of the first of
// them in the segment.
constexpr uint32_t kTailTag = tag('T', 'A', 'I', 'L');
// Its value is the segment's sample count, its payload the two levels.
constexpr uint32_t kEndTag = tag('E', 'N', 'D', '1');
// A record is its tag (4 bytes), payload size (4) and value (8), then the payload, then a checksum
// over all of that.
constexpr size_t kHeadBytes = 16;
constexpr size_t kCrcBytes = 4;
// A mono AAC frame is at most 6144 bits; anything larger is not one of ours.
constexpr uint32_t kMaxFrameBytes = 4096;
// The tail holds what the encoder has not given back yet: about two frames.
constexpr uint32_t kMaxTailSamples = 1 << 16;
// Samples per frame, and so the step between the pts of neighbouring frames: pts are counted in
// samples.
constexpr int64_t kFrame = 1024;

// Passing an earlier result as `crc` goes on where it stopped, since the inversion on the way in
// undoes the one on the way out. readRecord relies on this to check head and payload from two
// buffers against the single run putRecord summed.
uint32_t crc32(const unsigned char* data, size_t size, uint32_t crc = 0) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Appends one record to `out` rather than to the file, so that callers can gather several and hand
// them over in one write.
void putRecord(std::vector<unsigned char>& out, uint32_t recordTag, int64_t value,
               const void* payload, size_t size) {
    // The record's size field is 32 bits: a larger payload would be read back cut short.
    if (size > std::numeric_limits<uint32_t>::max())
        throw std::length_error("spool record too large");
    const size_t at = out.size();
    out.resize(at + kHeadBytes + size + kCrcBytes);
    // Taken after the resize, which may have moved the buffer.
    unsigned char* p = out.data() + at;
    const auto size32 = static_cast<uint32_t>(size);
    std::memcpy(p, &recordTag, 4);
    std::memcpy(p + 4, &size32, 4);
    std::memcpy(p + 8, &value, 8);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (size > 0) std::memcpy(p + kHeadBytes, payload, size);
    const uint32_t crc = crc32(p, kHeadBytes + size);
    std::memcpy(p + kHeadBytes + size, &crc, 4);
}

// The whole length on disk: the end's 8-byte payload makes 16 + 8 + 4 = 28 bytes.
size_t recordBytes(size_t payload) {
    return kHeadBytes + payload + kCrcBytes;
}

// One record read back whole and sound; none at the end or at a record cut short.
struct Record {
    uint32_t tag = 0;
    // A frame's pts, the tail's first sample or the end's sample count, by tag.
    int64_t value = 0;
    std::vector<unsigned char> payload;
};

// Nothing at or past `fileSize` is read. spoolJournalFrames passes the end of the counted frames
// there instead of the real size, which keeps it out of the tail.
std::optional<Record> readRecord(int fd, uint64_t offset, uint64_t fileSize) {
    unsigned char head[kHeadBytes];
    if (offset + kHeadBytes > fileSize || !preadAll(fd, head, sizeof head, offset)) {
        return std::nullopt;
    }
    Record r;
    uint32_t size = 0;
    std::memcpy(&r.tag, head, 4);
    std::memcpy(&size, head + 4, 4);
    std::memcpy(&r.value, head + 8, 8);
    // The size is checked before anything is allocated for it, as a damaged head could claim up to
    // 4 GiB. An unknown tag may carry no payload at all.
    const uint32_t limit = r.tag == kFrameTag || r.tag == kLastFrameTag ? kMaxFrameBytes
                           : r.tag == kTailTag                          ? kMaxTailSamples * 4
                           : r.tag == kEndTag                           ? 8
                                                                        : 0;
    if (size > limit || offset + recordBytes(size) > fileSize) return std::nullopt;
    // Payload and checksum come in with one read; the checksum is copied out and the vector shrunk
    // back to the payload.
    r.payload.resize(size + kCrcBytes);
    if (!preadAll(fd, r.payload.data(), r.payload.size(), offset + kHeadBytes)) {
        return std::nullopt;
    }
    uint32_t crc = 0;
    std::memcpy(&crc, r.payload.data() + size, 4);
    r.payload.resize(size);
    if (crc32(r.payload.data(), size, crc32(head, sizeof head)) != crc) return std::nullopt;
    return r;
}

}  // namespace

// When the file cannot be made, fd_ is negative: add still encodes and keeps everything in memory,
// while writeOut, writeHeader, sync and finish return false.
SpoolJournal::SpoolJournal(FileAt file, const SpoolHeader& header)
    : file_(std::move(file)),
      encoder_(header.encoder),
      aac_(openAacPacketEncoder(segmentFileSettings(header.encoder))) {
    SpoolHeader h = header;
    h.form = SpoolForm::Encoded;
    fd_ = createSpoolFile(file_, h);
}

SpoolJournal::~SpoolJournal() {
    if (fd_ >= 0) ::close(fd_);
}

// Works in memory only. Each sample goes to the encoder and, raw, onto the tail, where it stays
// until a frame that holds it has come out; writeOut then puts both on disk.
void SpoolJournal::add(std::span<const float> samples) {
    aac_->write(samples, [this](std::span<const uint8_t> data, int64_t pts) {
        unwritten_.push_back(AacPacket{std::vector<uint8_t>(data.begin(), data.end()), pts});
    });
    tail_.insert(tail_.end(), samples.begin(), samples.end());
    fed_ += samples.size();
    changed_ = changed_ || !samples.empty();
    // A frame out holds its own 1024 samples for good: they leave the tail.
    if (!unwritten_.empty()) {
        // The newest frame decides. With tailFrom_ at 1024 and a last pts of 2048, the frames hold
        // samples up to 3072, so 2048 leave the tail and it starts at 3072. Frames with a negative
        // pts are look-ahead and free nothing. After a failed write-out the same frames are seen
        // again, and the difference is then 0.
        const int64_t held = std::max<int64_t>(0, unwritten_.back().pts + kFrame);
        const auto drop = static_cast<size_t>(
            std::clamp<int64_t>(held - tailFrom_, 0, static_cast<int64_t>(tail_.size())));
        tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(drop));
        tailFrom_ += static_cast<int64_t>(drop);
    }
}

// On failure the frames, framesEnd_ and changed_ stay as they were, so the next call writes the
// same frames again at the same offset, with whatever add has brought since.
bool SpoolJournal::writeOut() {
    if (fd_ < 0) return false;
    if (!changed_) return true;
    out_.clear();
    for (const AacPacket& p : unwritten_)
        putRecord(out_, kFrameTag, p.pts, p.data.data(), p.data.size());
    const size_t framesBytes = out_.size();
    putRecord(out_, kTailTag, tailFrom_, tail_.data(), tail_.size() * sizeof(float));
    if (!pwriteAll(fd_, out_.data(), out_.size(), framesEnd_)) return false;
    // Moves past the frames but not the tail, so the next write-out lands on the tail. With
    // framesEnd_ at 64 and one frame of 200 bytes, the record takes 220, the tail starts at 284,
    // and so does the next write. A shorter tail may leave old bytes behind it; the reader stops
    // at the tail and never gets to them.
    framesEnd_ += framesBytes;
    unwritten_.clear();
    changed_ = false;
    return true;
}

// Form and encoder are kept whatever `header` says: the records already written depend on them,
// and spoolJournalSamples picks its decoder by the header's encoder.
bool SpoolJournal::writeHeader(const SpoolHeader& header) {
    if (fd_ < 0) return false;
    SpoolHeader h = header;
    h.form = SpoolForm::Encoded;
    h.encoder = encoder_;
    return writeSpoolHeader(fd_, h);
}

bool SpoolJournal::sync() {
    return fd_ >= 0 && ::fdatasync(fd_) == 0;
}

// Flushes the encoder and writes the remaining frames and the end over the last tail in one write.
// If that is cut short, the reader finds no end and drops these frames. The raw tail is cleared
// even when there is no file, as the frames now hold its samples; on failure they stay in
// unwritten_.
bool SpoolJournal::finish(const Levels& levels) {
    aac_->finish([this](std::span<const uint8_t> data, int64_t pts) {
        unwritten_.push_back(AacPacket{std::vector<uint8_t>(data.begin(), data.end()), pts});
    });
    tail_.clear();
    if (fd_ < 0) return false;
    out_.clear();
    for (const AacPacket& p : unwritten_)
        putRecord(out_, kLastFrameTag, p.pts, p.data.data(), p.data.size());
    const size_t framesBytes = out_.size();
    const float figures[2] = {levels.loud, levels.quiet};
    // The frames run on into padding, so the true length is stored: for 2500 samples the frames
    // may reach 3072, and the end says 2500.
    putRecord(out_, kEndTag, static_cast<int64_t>(fed_), figures, sizeof figures);
    if (!pwriteAll(fd_, out_.data(), out_.size(), framesEnd_)) return false;
    framesEnd_ += framesBytes;
    unwritten_.clear();
    // What an earlier tail left past the end is never read; it goes all the same, and a
    // failure to cut it off changes nothing.
    [[maybe_unused]] const int cut =
        ::ftruncate(fd_, static_cast<off_t>(framesEnd_ + recordBytes(sizeof figures)));
    return true;
}

// Walks the records from the header on and stops at the first that is damaged or out of place;
// what came before still counts, so a damaged record is no reason to refuse the file. With
// `known`, the stored header is neither decoded nor checked, and the checks of total length and
// gap are left out.
std::optional<SpoolJournalInfo> readSpoolJournal(const FileAt& file, std::string* problem,
                                                 const SpoolHeader* known) {
    auto refuse = [&](const std::string& why) -> std::optional<SpoolJournalInfo> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    const UniqueFd fd = openRegularAt(*file.dir, file.name);
    if (!fd) return refuse(std::string("cannot open: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return refuse(std::string("cannot read: ") + std::strerror(errno));
    }
    const auto fileSize = static_cast<uint64_t>(st.st_size);
    unsigned char bytes[SPOOL_HEADER_BYTES];
    if (fileSize < SPOOL_HEADER_BYTES || !preadAll(fd.get(), bytes, sizeof bytes, 0)) {
        return refuse("shorter than a spool's header");
    }
    // decodeSpoolHeader puts its own reason in `problem`, so the return below adds none.
    std::optional<SpoolHeader> header =
        known ? std::optional<SpoolHeader>(*known) : decodeSpoolHeader(bytes, file.name, problem);
    if (!header) return std::nullopt;
    if (!known && header->form != SpoolForm::Encoded) return refuse("not an encoded spool");
    SpoolJournalInfo info;
    info.header = std::move(*header);

    // The samples the frames so far hold for good.
    int64_t held = 0;
    std::optional<int64_t> nextPts;
    uint64_t at = SPOOL_HEADER_BYTES;
    // Where the frames written with the end begin: without the end they do not count.
    struct Mark {
        uint64_t frames;
        int64_t lastPts;
        int64_t held;
        uint64_t framesEnd;
    };
    // Set at the first frame written with the end, to the state just before it, for going back if
    // no valid end follows.
    std::optional<Mark> beforeLast;
    while (std::optional<Record> r = readRecord(fd.get(), at, fileSize)) {
        const bool lastFrame = r->tag == kLastFrameTag;
        if (r->tag == kFrameTag || lastFrame) {
            // Frames 1024 samples apart, the first one's look-ahead at most a few frames long,
            // and none of the ordinary ones after the last.
            const bool inOrder =
                nextPts ? r->value == *nextPts : r->value <= 0 && r->value >= -8 * kFrame;
            if (!inOrder || r->payload.empty() || (!lastFrame && beforeLast)) break;
            if (lastFrame && !beforeLast) {
                beforeLast = Mark{info.frames, info.lastPts, held, info.framesEnd};
            }
            nextPts = r->value + kFrame;
            info.lastPts = r->value;
            held = std::max<int64_t>(0, r->value + kFrame);
            ++info.frames;
            at += recordBytes(r->payload.size());
            info.framesEnd = at;
            // One frame more than the longest spool is let through, because the last frame may be
            // partly padding.
            if (static_cast<uint64_t>(held) > SPOOL_MAX_SAMPLES + kFrame) {
                return refuse("longer than a segment can be");
            }
            continue;
        }
        // A tail counts only if it starts exactly where the frames stop; otherwise samples would
        // be missing or doubled at the join. tailOffset points at the floats themselves, past the
        // record's head.
        if (r->tag == kTailTag && !beforeLast && r->value == held &&
            r->payload.size() % sizeof(float) == 0) {
            info.tailOffset = at + kHeadBytes;
            info.tailCount = r->payload.size() / sizeof(float);
        } else if (r->tag == kEndTag && info.frames > 0 && r->value > 0 && r->value <= held) {
            info.endSamples = static_cast<uint64_t>(r->value);
            std::memcpy(&info.endLevels.loud, r->payload.data(), 4);
            std::memcpy(&info.endLevels.quiet, r->payload.data() + 4, 4);
        }
        // A tail or an end closes the journal; bytes after it are left over from earlier, longer
        // writes.
        break;
    }
    if (beforeLast && !info.endSamples) {
        // An end cut off: its frames go too, and the tail they overwrote with them.
        info.frames = beforeLast->frames;
        info.lastPts = beforeLast->lastPts;
        held = beforeLast->held;
        info.framesEnd = beforeLast->framesEnd;
    }
    // Without an end, frames up to 3072 and a tail of 500 make 3572 samples. With one, its count
    // stands alone, since the frames hold everything.
    info.samples =
        info.endSamples ? *info.endSamples : static_cast<uint64_t>(held) + info.tailCount;
    if (known) return info;
    if (info.samples > SPOOL_MAX_SAMPLES) return refuse("longer than a segment can be");
    const double durationMs = 1000.0 * static_cast<double>(info.samples) / OUT_RATE;
    // The extra millisecond is slack for rounding.
    if (info.header.gapMs > durationMs + 1.0) return refuse("no valid gap");
    return info;
}

// Gives the file's frames first, then those of `more` that come after them. The state is shared,
// so copies of the returned cursor advance together.
AacPacketCursor spoolJournalFrames(const FileAt& file, const SpoolJournalInfo& info,
                                   std::vector<AacPacket> more) {
    struct State {
        UniqueFd fd;
        uint64_t at = SPOOL_HEADER_BYTES;
        uint64_t left = 0;
        uint64_t size = 0;
        std::vector<AacPacket> more;
        size_t moreAt = 0;
        std::optional<int64_t> lastPts;
    };
    auto state = std::make_shared<State>();
    state->fd = openRegularAt(*file.dir, file.name);
    if (!state->fd) {
        throw AudioFileError("cannot read " + file.string() + ": " + std::strerror(errno));
    }
    state->left = info.frames;
    state->size = info.framesEnd;
    state->more = std::move(more);
    return [state, name = file.string()](AacPacket& packet) {
        if (state->left > 0) {
            // Each record is checked again as it is read. readSpoolJournal has already counted
            // these frames, so one that fails now means the file is no longer what it was.
            std::optional<Record> r = readRecord(state->fd.get(), state->at, state->size);
            if (!r || (r->tag != kFrameTag && r->tag != kLastFrameTag)) {
                throw AudioFileError(name + " changed while read");
            }
            state->at += recordBytes(r->payload.size());
            --state->left;
            packet.data = std::move(r->payload);
            packet.pts = r->value;
            state->lastPts = packet.pts;
            return true;
        }
        while (state->moreAt < state->more.size()) {
            const AacPacket& next = state->more[state->moreAt++];
            // `more` may overlap the file: if the file's last pts is 2048, frames at 1024 and 2048
            // are passed over and 3072 is given. With no frame given yet, none is skipped.
            if (state->lastPts && next.pts <= *state->lastPts) continue;
            packet = next;
            state->lastPts = packet.pts;
            return true;
        }
        return false;
    };
}

// Decodes the frames up to the point where the tail takes over and then reads the tail's floats as
// they are. An ended journal comes from its frames alone.
SampleSource spoolJournalSamples(const FileAt& file, const SpoolJournalInfo& info,
                                 std::vector<AacPacket> more) {
    struct State {
        AacPacketCursor frames;
        std::unique_ptr<AacPacketDecoder> decoder;
        std::vector<float> decoded;
        size_t decodedAt = 0;
        uint64_t at = 0;          // samples given so far
        uint64_t fromFrames = 0;  // how many of them the frames give
        uint64_t total = 0;
        UniqueFd tail;
        uint64_t tailOffset = 0;
    };
    auto state = std::make_shared<State>();
    state->frames = spoolJournalFrames(file, info, std::move(more));
    state->decoder = openAacPacketDecoder(segmentFileSettings(info.header.encoder));
    state->total = info.samples;
    state->fromFrames = info.samples - (info.endSamples ? 0 : info.tailCount);
    if (!info.endSamples && info.tailCount > 0) {
        state->tail = openRegularAt(*file.dir, file.name);
        if (!state->tail) {
            throw AudioFileError("cannot read " + file.string() + ": " + std::strerror(errno));
        }
        state->tailOffset = info.tailOffset;
    }
    // Fills `out` as far as it can, crossing from frames to tail within one call if need be; fewer
    // samples than asked for means the end.
    return [state, name = file.string()](std::span<float> out) -> size_t {
        State& s = *state;
        size_t n = 0;
        while (n < out.size() && s.at < s.fromFrames) {
            if (s.decodedAt == s.decoded.size()) {
                s.decoded.clear();
                s.decodedAt = 0;
                AacPacket packet;
                // The loop goes round again after decoding, so a packet that yields no samples
                // just leads to the next one.
                if (!s.frames(packet)) throw AudioFileError(name + " holds fewer frames");
                s.decoder->decode(packet.data, s.decoded);
                continue;
            }
            // The last bound cuts off the padding: with 2048 of 2500 samples given, at most 452
            // more are taken, however many the decoder returned.
            const size_t k = static_cast<size_t>(std::min<uint64_t>(
                {out.size() - n, s.decoded.size() - s.decodedAt, s.fromFrames - s.at}));
            std::copy_n(s.decoded.begin() + static_cast<std::ptrdiff_t>(s.decodedAt), k,
                        out.begin() + static_cast<std::ptrdiff_t>(n));
            s.decodedAt += k;
            s.at += k;
            n += k;
        }
        if (n < out.size() && s.at < s.total && s.tail) {
            const size_t k =
                static_cast<size_t>(std::min<uint64_t>(out.size() - n, s.total - s.at));
            // Counts from the tail's first sample: with 3072 samples from frames and 3172 given,
            // reading starts 400 bytes into the tail.
            const uint64_t offset = s.tailOffset + (s.at - s.fromFrames) * sizeof(float);
            if (!preadAll(s.tail.get(), out.data() + n, k * sizeof(float), offset)) {
                throw AudioFileError(name + " ends early");
            }
            // As any spool's samples: one that is not a finite number is silence.
            for (float& v : out.subspan(n, k)) {
                if (!std::isfinite(v)) v = 0.0f;
            }
            s.at += k;
            n += k;
        }
        return n;
    };
}

// Closes a journal from frames the caller holds, when its own end did not get to the file. A
// journal that already has a valid end is left as it is, so calling this again does no harm.
bool endSpoolJournal(const FileAt& file, std::span<const AacPacket> frames, uint64_t samples,
                     const Levels& levels) {
    // Only its presence matters: it makes readSpoolJournal go through the records without judging
    // the stored header.
    SpoolHeader known;
    const std::optional<SpoolJournalInfo> info = readSpoolJournal(file, nullptr, &known);
    if (!info) return false;
    if (info->endSamples) return true;
    const UniqueFd fd = openRegularAt(*file.dir, file.name, O_WRONLY);
    if (!fd) return false;
    std::vector<unsigned char> out;
    for (const AacPacket& p : frames) {
        // Those that reached the file after all are there already.
        if (info->frames > 0 && p.pts <= info->lastPts) continue;
        putRecord(out, kLastFrameTag, p.pts, p.data.data(), p.data.size());
    }
    const float figures[2] = {levels.loud, levels.quiet};
    putRecord(out, kEndTag, static_cast<int64_t>(samples), figures, sizeof figures);
    // After an end cut short, framesEnd is back at the first of its frames, so those are
    // overwritten here along with any tail.
    if (!pwriteAll(fd.get(), out.data(), out.size(), info->framesEnd)) return false;
    // Unlike in finish, failing to cut off the rest counts as failure, and success is reported
    // only after the data has been flushed to disk.
    if (::ftruncate(fd.get(), static_cast<off_t>(info->framesEnd + out.size())) != 0) return false;
    return ::fdatasync(fd.get()) == 0;
}

}  // namespace tern
