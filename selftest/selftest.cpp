// Known signals through the live chain in the order a recording cuts, so the figures show how
// down-mix, conversion, gap filling, gain, encoding and hashing behave together.
#include "selftest/selftest.h"

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/constants.h"
#include "base/events.h"
#include "platform/audio_file.h"
#include "platform/clock.h"
#include "platform/pcm.h"
#include "stream/levels.h"
#include "stream/stream_writer.h"

namespace tern {
namespace {

constexpr double kToneRate = 48000.0;
constexpr uint32_t kToneFrames = 48000;

// A 220 Hz sine at 48 kHz, every channel alike; with `burst` the second half of each second is
// silent. The arithmetic is single precision in a fixed order, with pi one unit below the
// nearest float, so the samples are the same on every build.
PcmBuffer tone(uint32_t channels, float a, bool interleaved, bool burst) {
    const float pi = std::bit_cast<float>(uint32_t{0x40490FDA});
    PcmFormat format{kToneRate, channels, interleaved, SampleType::Float32};
    PcmBuffer buffer(format, kToneFrames);
    buffer.setFrameLength(kToneFrames);
    for (uint32_t i = 0; i < kToneFrames; ++i) {
        float v = 0.0f;
        if (!(burst && i >= kToneFrames / 2)) {
            v = std::sin(((static_cast<float>(i) * 2.0f) * pi * 220.0f) / 48000.0f) * a * 1.414f;
        }
        if (interleaved) {
            float* plane = buffer.mutableFloatChannelData(0);
            for (uint32_t c = 0; c < channels; ++c)
                plane[static_cast<size_t>(i) * channels + c] = v;
        } else {
            for (uint32_t c = 0; c < channels; ++c)
                buffer.mutableFloatChannelData(c)[i] = v;
        }
    }
    return buffer;
}

// Reads the file back for its bytes and its decoded level.
Json row(const FinishedSegment& seg, bool callSpeech) {
    std::vector<uint8_t> bytes;
    try {
        bytes = readFileBytes(seg.path);
    } catch (const AudioFileError&) {
        bytes.clear();
    }
    double decodedRmsDb = -120.0;
    try {
        decodedRmsDb = dbfs(rms(readAudioFile(seg.path).channel0));
    } catch (const AudioFileError&) {
        decodedRmsDb = -120.0;
    }
    Json r = Json::object();
    r["stream"] = seg.stream;
    r["index"] = seg.index;
    r["durationMs"] = seg.durationMs;
    r["bytes"] = static_cast<int64_t>(bytes.size());
    r["shaMatches"] = sha256Base64(bytes) == seg.sha256Base64;
    r["levelDb"] = dbfs(seg.level);
    r["gainDb"] = dbfs(seg.gain);
    r["decodedRmsDb"] = decodedRmsDb;
    r["micQuiet"] = seg.stream == "mic" && seg.level < QUIET_MIC_RMS && callSpeech;
    return r;
}

struct Case {
    float micLevel;
    bool micBurst;
};

}  // namespace

void selftest(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(dir, ec);
    const std::filesystem::path& out = ec ? dir : target;
    // An existing directory is fine; any other failure shows up as failed encodes.
    std::filesystem::create_directories(out, ec);

    const DirectoryRef directory = Directory::tryOpen(out);
    StreamWriter mic("mic", directory);
    StreamWriter call("call", directory);
    const double t0 = monoMs();
    Json rows = Json::array();
    const Case cases[] = {{0.001f, true}, {0.0f, false}, {0.004f, false}};
    for (int v = 0; v < 3; ++v) {
        for (int k = 0; k < 3; ++k) {
            const double at = t0 + (3.0 * v + 1.0 + k) * 1000.0;
            mic.appendSamples(
                mic.resampler().convert(tone(3, cases[v].micLevel, false, cases[v].micBurst)), at);
            call.appendSamples(call.resampler().convert(tone(2, 0.1f, true, false)), at);
        }
        Take callTake = call.take();
        Take micTake = mic.take();
        FinishResult callDone = call.finish(std::move(callTake), false);
        FinishResult micDone = mic.finish(std::move(micTake), true);
        // Generated tones: a failed segment is reported once, not tried again.
        call.forgetFailed();
        mic.forgetFailed();
        for (const FinishResult* done : {&callDone, &micDone}) {
            for (const FinishedSegment& seg : done->segments)
                removeSpool(seg);
        }
        const float callLevel = callDone.newest() ? callDone.newest()->level : 0.0f;
        const bool callSpeech = callLevel >= CALL_SPEECH_RMS;
        if (micDone.newest()) rows.push_back(row(*micDone.newest(), callSpeech));
        if (callDone.newest()) rows.push_back(row(*callDone.newest(), callSpeech));
    }

    StreamWriter gapWriter("gap", directory);
    const double t = monoMs();
    gapWriter.appendSamples(gapWriter.resampler().convert(tone(2, 0.1f, true, false)), t + 1000.0);
    gapWriter.appendSamples(gapWriter.resampler().convert(tone(2, 0.1f, true, false)), t + 4000.0);
    FinishResult gapDone = gapWriter.finish(gapWriter.take(), false);
    for (const FinishedSegment& seg : gapDone.segments)
        removeSpool(seg);
    Json gap = Json::object();
    gap["durationMs"] = gapDone.newest() ? gapDone.newest()->durationMs : 0;
    gap["gapMs"] = gapDone.newest() ? gapDone.newest()->gapMs : -1;

    Json payload = Json::object();
    payload["segments"] = std::move(rows);
    payload["gap"] = std::move(gap);
    payload["version"] = PROTOCOL_VERSION;
    emit("selftest", std::move(payload));
    // Writer queues still run, so no destructor may run under their feet; the event output is
    // written out first.
    flushEvents();
    _exit(0);
}

}  // namespace tern
