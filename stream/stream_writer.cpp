// Accumulation runs on the writer's queue so capture threads only convert and hand over;
// encoding runs on the thread that finishes a segment, so appends go on meanwhile.
#include "stream/stream_writer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/constants.h"
#include "app/events.h"
#include "stream/levels.h"
#include "stream/segment_encoder.h"

namespace tern {

// Every field is touched only on the writer's queue.
struct StreamWriter::State {
    std::vector<float> samples;  // current segment, gap fill included
    std::optional<double> startMono;
    double zeroRun = 0.0;  // seconds
    bool blockedInSegment = false;
    std::vector<float> levelWindow;  // incoming samples since the last takeLevel
    std::optional<double> lastEnd;
    double gapMs = 0.0;

    void add(const std::vector<float>& incoming, double atMs) {
        const double dur = static_cast<double>(incoming.size()) / OUT_RATE;
        const double start = atMs - 1000.0 * dur;
        if (!startMono) startMono = start;
        if (lastEnd) {
            const double gap = start - *lastEnd;
            if (gap > GAP_FILL_MIN_MS) {
                const double fill = std::min(gap, GAP_FILL_MAX_MS);
                const auto zeros = static_cast<size_t>(roundHalfAway(OUT_RATE * (fill / 1000.0)));
                samples.insert(samples.end(), zeros, 0.0f);
                gapMs += fill;
            }
        }
        lastEnd = atMs;
        samples.insert(samples.end(), incoming.begin(), incoming.end());
        levelWindow.insert(levelWindow.end(), incoming.begin(), incoming.end());
        // NaN compares unequal to 0, so it breaks a silence run like any audible sample.
        const bool allZero =
            std::all_of(incoming.begin(), incoming.end(), [](float s) { return s == 0.0f; });
        zeroRun = allZero ? zeroRun + dur : 0.0;
    }
};

StreamWriter::StreamWriter(std::string stream, std::filesystem::path dir)
    : stream_(std::move(stream)),
      dir_(std::move(dir)),
      state_(std::make_shared<State>()),
      queue_("tern-recorder." + stream_) {}

StreamWriter::~StreamWriter() = default;

void StreamWriter::append(const PcmBuffer& buffer, double atMs) {
    std::vector<float> converted = resampler_.convert(buffer);
    if (converted.empty()) return;
    appendSamples(std::move(converted), atMs);
}

void StreamWriter::appendSamples(std::vector<float> samples, double atMs) {
    if (samples.empty()) return;
    queue_.async(
        [state = state_, incoming = std::move(samples), atMs] { state->add(incoming, atMs); });
}

double StreamWriter::zeroedFor() {
    double value = 0.0;
    queue_.sync([&] { value = state_->zeroRun; });
    return value;
}

std::optional<double> StreamWriter::sinceLastMs(double nowMs) {
    std::optional<double> value;
    queue_.sync([&] {
        if (state_->lastEnd) value = nowMs - *state_->lastEnd;
    });
    return value;
}

void StreamWriter::markBlocked() {
    queue_.sync([&] { state_->blockedInSegment = true; });
}

double StreamWriter::takeLevel() {
    double value = -120.0;
    queue_.sync([&] {
        value = dbfs(rms(state_->levelWindow));
        // clear() keeps the capacity: the window refills at the same rate every meter period.
        state_->levelWindow.clear();
    });
    return value;
}

Take StreamWriter::take() {
    Take out;
    queue_.sync([&] {
        State& s = *state_;
        out.samples = std::move(s.samples);
        out.start = s.startMono;
        out.blocked = s.blockedInSegment;
        out.gapMs = s.gapMs;
        s.samples = {};
        s.startMono.reset();
        s.blockedInSegment = false;
        s.gapMs = 0.0;
        s.lastEnd.reset();
    });
    return out;
}

FinishResult StreamWriter::finish(Take take, bool applyGain) {
    FinishResult result;
    result.blocked = take.blocked;
    if (!take.start || take.samples.empty()) return result;

    std::vector<float>& samples = take.samples;
    const Levels lv = levels(samples);
    float gain = 1.0f;
    if (applyGain) gain = micGain(lv);
    if (gain > 1.0f) {
        // In place: a segment is never copied whole.
        tern::applyGain(samples, gain);
    }

    const std::filesystem::path file = dir_ / segmentFileName(stream_, index_);
    std::string digest;
    try {
        digest = encode(samples, file);
    } catch (const std::exception& e) {
        emitError("encode_failed",
                  stream_ + " segment " + std::to_string(index_) + ": " + e.what());
        return result;
    }

    FinishedSegment seg;
    seg.stream = stream_;
    seg.index = index_;
    seg.path = file.string();
    seg.sha256Base64 = std::move(digest);
    seg.deviceStartMs = roundHalfAway(*take.start);
    seg.durationMs = static_cast<int64_t>(
        roundHalfAway(static_cast<double>(samples.size()) / OUT_RATE * 1000.0));
    seg.level = lv.loud;
    seg.gain = gain;
    seg.gapMs = static_cast<int64_t>(roundHalfAway(take.gapMs));
    ++index_;
    result.segment = std::move(seg);
    return result;
}

}  // namespace tern
