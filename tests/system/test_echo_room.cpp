// Echo cancellation in a live room: the call plays synthesised speech, PipeWire's filter-chain
// convolves what the speaker plays with a room's impulse response into the virtual microphone,
// and a second voice talks there as the local speaker. The echo is made from what the call
// really played, so a call that stalls has no echo of what it never played. Two recorders take
// the same call at once, one with "echoCancel", and their delivered microphone files (after the
// segment gain) are compared.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_file.h"
#include "tests/child_process.h"
#include "tests/room_impulse.h"
#include "tests/system/live_room.h"
#include "tests/system/recording_fixture.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ChildProcess;
using testing::RecorderProcess;
using testing::RecordingSystemTest;

constexpr size_t kPlayRate = 48000;  // the test call application's and the room's
constexpr size_t kRate = 24000;      // the recorded tracks'
// A window of the local voice alone counts where the track follows the placed voice this well.
constexpr double kPlacedCorrelation = 0.9;
constexpr size_t kWindow = kRate / 10;
constexpr double kRecordSeconds = 26.0;
// The local speaker keeps quiet this long after "talk", so that the canceller learns the room
// from the far end alone first.
constexpr double kLocalQuietSeconds = 6.0;
// The canceller's time to learn the room; no echo before it is measured.
constexpr double kLearnMs = 5000.0;
// The room, and the graph's own delay between the call's track and the microphone's.
constexpr double kRoomDelayMs = 60.0;
constexpr double kRoomRt60 = 0.3;
constexpr double kRoomLossDb = 10.0;
constexpr double kGraphMs = 45.0;
// A Bluetooth or network sink's delay before the room's.
constexpr double kLateRoomDelayMs = 250.0;
constexpr double kSpeechDbfs = -22.0;

double db(double power) {
    return 10.0 * std::log10(std::max(power, 1e-30));
}

bool run(std::vector<std::string> argv) {
    ChildProcess child(std::move(argv));
    child.closeInput();
    const auto status = child.waitExit(60.0);
    return status && *status == 0;
}

std::vector<float> readRaw(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> out(fs::file_size(file) / sizeof(float));
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size() * sizeof(float)));
    return out;
}

void writeRaw(const fs::path& file, const std::vector<float>& x) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
}

// Any sound file (or raw mono floats at `fromRate`) as mono floats at `rate`, through ffmpeg.
std::vector<float> decode(const fs::path& file, size_t rate, size_t fromRate = 0) {
    const fs::path raw = file.string() + ".decoded";
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (fromRate != 0)
        args.insert(args.end(), {"-f", "f32le", "-ar", std::to_string(fromRate), "-ac", "1"});
    args.insert(args.end(), {"-i", file.string(), "-ac", "1", "-ar", std::to_string(rate), "-f",
                             "f32le", raw.string()});
    if (!run(args)) return {};
    return readRaw(raw);
}

// Utterances one after another with pauses drawn from [minPause, maxPause] seconds, after
// `leadSeconds` of silence, at kPlayRate and kSpeechDbfs while talking; empty if the
// synthesiser fails.
std::vector<float> conversation(const std::vector<std::string>& voices,
                                const std::vector<const char*>& sentences, double leadSeconds,
                                double minPause, double maxPause, unsigned seed,
                                const fs::path& dir) {
    std::vector<float> out(size_t(leadSeconds * kPlayRate), 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pause(minPause, maxPause);
    double power = 0.0;
    size_t talking = 0;
    for (size_t i = 0; i < sentences.size(); ++i) {
        const fs::path wav = dir / "utterance.wav";
        if (!run({"espeak-ng", "-v", voices[i % voices.size()], "-s", "165", "-w", wav.string(),
                  sentences[i]})) {
            return {};
        }
        const std::vector<float> v = decode(wav, kPlayRate);
        if (v.empty()) return {};
        for (float s : v)
            power += double(s) * s;
        talking += v.size();
        out.insert(out.end(), v.begin(), v.end());
        out.resize(out.size() + size_t(pause(rng) * kPlayRate), 0.0f);
    }
    const double gain = std::pow(10.0, kSpeechDbfs / 20.0) / std::sqrt(power / double(talking));
    for (float& s : out)
        s = float(s * gain);
    return out;
}

// A loudspeaker-to-microphone impulse response at kPlayRate: the direct sound after the room's
// delay, early reflections, then exponentially decaying noise, through a small loudspeaker's
// band, with kRoomLossDb less energy than a unit impulse.
std::vector<float> roomImpulse(double delayMs) {
    std::vector<float> h = testing::roomImpulse(double(kPlayRate), delayMs, kRoomRt60, 7);
    double energy = 0.0;
    for (float v : h)
        energy += double(v) * v;
    const double gain = std::pow(10.0, -kRoomLossDb / 20.0) / std::sqrt(energy);
    for (float& v : h)
        v = float(v * gain);
    return h;
}

// One stream of a finished recording laid on one timeline from the microphone's first sample:
// the samples, and where each segment begins and ends.
struct Timeline {
    std::vector<float> samples;
    std::vector<std::pair<size_t, size_t>> segments;
    std::vector<double> gainsDb;
};

Timeline timelineOf(const Json& manifest, const std::string& stream, double t0Ms) {
    std::map<int64_t, Json> byIndex;
    for (const auto& s : manifest["segments"])
        if (s["stream"] == stream) byIndex[s["index"].get<int64_t>()] = s;
    Timeline t;
    for (const auto& [index, s] : byIndex) {
        std::vector<float> audio = readAudioFile(s["file"].get<std::string>()).channel0;
        audio.resize(std::min(audio.size(),
                              size_t(std::llround(s["durationMs"].get<double>() * kRate / 1e3))));
        const double startMs = s["deviceStartMs"].get<double>() - t0Ms;
        auto skip = size_t(startMs < 0 ? std::llround(-startMs * kRate / 1e3) : 0);
        if (skip >= audio.size()) continue;
        const auto at = size_t(std::llround(std::max(startMs, 0.0) * kRate / 1e3));
        if (t.samples.size() < at + audio.size() - skip)
            t.samples.resize(at + audio.size() - skip, 0.0f);
        std::copy(audio.begin() + std::ptrdiff_t(skip), audio.end(),
                  t.samples.begin() + std::ptrdiff_t(at));
        t.segments.push_back({at, at + audio.size() - skip});
        t.gainsDb.push_back(s["gainDb"].get<double>());
    }
    return t;
}

double dot(const std::vector<float>& a, size_t aFrom, const std::vector<float>& b, size_t bFrom,
           size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += double(a[aFrom + i]) * b[bFrom + i];
    return sum;
}

// The lag at which `x` holds `ref` (x[t] ~ ref[t - lag]), from 0 to `maxLag`, to within the
// decimation's step: the correlation of both signals' first ten seconds averaged over 8 samples.
size_t lagOf(const std::vector<float>& x, const std::vector<float>& ref, size_t maxLag) {
    constexpr size_t kStep = 8;
    auto decimate = [](const std::vector<float>& v, size_t n) {
        std::vector<float> out(std::min(v.size(), n) / kStep);
        for (size_t i = 0; i < out.size(); ++i)
            for (size_t k = 0; k < kStep; ++k)
                out[i] += v[i * kStep + k];
        return out;
    };
    const std::vector<float> a = decimate(x, x.size());
    const std::vector<float> b = decimate(ref, 10 * kRate);
    size_t best = 0;
    double bestDot = -1e300;
    for (size_t l = 0; l <= maxLag / kStep && l + b.size() <= a.size(); ++l) {
        const double d = dot(a, l, b, 0, b.size());
        if (d > bestDot) {
            bestDot = d;
            best = l;
        }
    }
    return best * kStep;
}

// Sum of x[t] * y[t - lag] over t in [from, to) where y has that sample.
double lagged(const std::vector<float>& x, const std::vector<float>& y, size_t from, size_t to,
              ptrdiff_t lag) {
    const auto first = std::max<ptrdiff_t>(ptrdiff_t(from), lag);
    const auto last = std::min<ptrdiff_t>(ptrdiff_t(to), ptrdiff_t(y.size()) + lag);
    return last > first ? dot(x, size_t(first), y, size_t(first - lag), size_t(last - first)) : 0.0;
}

// The local voice laid under the microphone track. A graph cycle that its program misses on a
// loaded machine shifts the rest of it, so each half second's lag is looked for near the last
// one, first on sums of 8 samples, then to the sample; a block where the voice is not found
// (it pauses) keeps the last lag.
std::vector<float> placeLocal(const Timeline& mic, const std::vector<float>& local) {
    constexpr size_t kStep = 8;
    constexpr ptrdiff_t kDrift = 4096 / kStep;  // 170 ms, in steps
    constexpr size_t kBlock = kRate / 2;
    auto decimate = [](const std::vector<float>& v) {
        std::vector<float> out(v.size() / kStep);
        for (size_t i = 0; i < out.size(); ++i)
            for (size_t k = 0; k < kStep; ++k)
                out[i] += v[i * kStep + k];
        return out;
    };
    const std::vector<float> micSums = decimate(mic.samples);
    const std::vector<float> localSums = decimate(local);
    auto lag = ptrdiff_t(lagOf(mic.samples, local, 5 * kRate));
    std::vector<float> ref(mic.samples.size(), 0.0f);
    // The lag in [lo, hi] with the largest sum, and that sum.
    auto bestLag = [](const std::vector<float>& x, const std::vector<float>& y, size_t from,
                      size_t to, ptrdiff_t lo, ptrdiff_t hi) {
        std::pair<ptrdiff_t, double> best = {lo, -1e300};
        for (ptrdiff_t l = lo; l <= hi; ++l) {
            const double d = lagged(x, y, from, to, l);
            if (d > best.second) best = {l, d};
        }
        return best;
    };
    constexpr auto kSteps = ptrdiff_t(kStep);
    for (const auto& [from, to] : mic.segments) {
        for (size_t at = from; at < to; at += kBlock) {
            const size_t end = std::min(to, at + kBlock);
            const ptrdiff_t coarse = bestLag(micSums, localSums, at / kStep, end / kStep,
                                             lag / kSteps - kDrift, lag / kSteps + kDrift)
                                         .first;
            const auto [fine, sum] =
                bestLag(mic.samples, local, at, end, (coarse - 1) * kSteps, (coarse + 1) * kSteps);
            const double micEnergy = dot(mic.samples, at, mic.samples, at, end - at);
            const double localEnergy =
                lagged(local, local, size_t(std::max<ptrdiff_t>(0, ptrdiff_t(at) - fine)),
                       size_t(std::max<ptrdiff_t>(0, ptrdiff_t(end) - fine)), 0);
            if (sum > 0.3 * std::sqrt(micEnergy * localEnergy)) lag = fine;
            for (size_t t = at; t < end; ++t) {
                const ptrdiff_t k = ptrdiff_t(t) - lag;
                if (k >= 0 && size_t(k) < local.size()) ref[t] = local[size_t(k)];
            }
        }
    }
    return ref;
}

// What one microphone track holds after the canceller's learning time.
struct RoomFigures {
    double echoToCallDb = 0.0;  // the microphone's power against the call's where the local
                                // speaker is silent
    size_t echoWindows = 0;
    // The local voice's level in the delivered track: its projection on what it played.
    double localDb = 0.0;
    double localDoubleTalkDb = 0.0;
    double localAloneDb = 0.0;
    size_t localWindows = 0;
    size_t doubleTalkWindows = 0;
    size_t aloneWindows = 0;
    double correlation = 0.0;     // of the local voice with the track where it talks alone
    size_t misplacedWindows = 0;  // alone, but where the reference's place was missed
    std::vector<double> gainsDb;
};

// One window of the local voice, in `project` (all, double talk, alone: <mic, ref>, <ref, ref>)
// and the counts of `f`: `bothTalk` where the echo is heard with it, `alone` where no echo is.
void addLocalWindow(RoomFigures& f, double (&project)[3][2], double& aloneMic,
                    const std::vector<float>& mic, const std::vector<float>& ref, size_t at,
                    bool bothTalk, bool alone) {
    const double mr = dot(mic, at, ref, at, kWindow);
    const double rr = dot(ref, at, ref, at, kWindow);
    ++f.localWindows;
    project[0][0] += mr;
    project[0][1] += rr;
    if (bothTalk) {
        ++f.doubleTalkWindows;
        project[1][0] += mr;
        project[1][1] += rr;
    } else if (alone) {
        // Where the voice is alone the track is the voice: a window that does not follow the
        // reference is one where the reference's place was missed (a cycle its program lost
        // just there), which says nothing of the canceller.
        const double mm = dot(mic, at, mic, at, kWindow);
        if (mr < kPlacedCorrelation * std::sqrt(std::max(mm * rr, 1e-30))) {
            ++f.misplacedWindows;
            return;
        }
        ++f.aloneWindows;
        project[2][0] += mr;
        project[2][1] += rr;
        aloneMic += mm;
    }
}

// `echoAfterMs`: how long after the call's track the microphone hears its echo.
RoomFigures measure(const fs::path& dir, const std::vector<float>& local, double learnMs,
                    double echoAfterMs) {
    const Json manifest = Json::parse(std::ifstream(dir / "manifest.json"));
    RoomFigures f;
    double t0 = 1e300;
    for (const auto& s : manifest["segments"])
        if (s["stream"] == "mic") t0 = std::min(t0, s["deviceStartMs"].get<double>());
    const Timeline mic = timelineOf(manifest, "mic", t0);
    const Timeline call = timelineOf(manifest, "call", t0);
    f.gainsDb = mic.gainsDb;
    if (mic.samples.empty() || call.samples.empty()) return f;

    const std::vector<float> ref = placeLocal(mic, local);

    auto power = [](const std::vector<float>& x, double fromMs, double toMs) {
        const auto a = size_t(std::clamp(fromMs, 0.0, 1e9) * kRate / 1e3);
        const auto b = std::min(x.size(), size_t(std::clamp(toMs, 0.0, 1e9) * kRate / 1e3));
        return b > a ? dot(x, a, x, a, b - a) / double(b - a) : 0.0;
    };
    const double talking = std::pow(10.0, kSpeechDbfs / 10.0);
    double echo = 0.0, callPower = 0.0;
    double project[3][2] = {};  // all, double talk, alone: <mic, ref>, <ref, ref>
    double aloneMic = 0.0;
    for (const auto& [from, to] : mic.segments) {
        for (size_t at = from; at + kWindow <= to; at += kWindow) {
            const double fromMs = double(at) * 1e3 / kRate;
            const double toMs = fromMs + 100.0;
            if (fromMs < learnMs) continue;
            const double local0 = power(ref, fromMs - 100.0, toMs + 100.0);
            const double farEcho =
                power(call.samples, fromMs - echoAfterMs - 50.0, toMs - echoAfterMs + 50.0);
            const double farTail =
                power(call.samples, fromMs - echoAfterMs - 400.0, toMs - echoAfterMs + 30.0);
            if (local0 < talking * 1e-6) {
                ++f.echoWindows;
                echo += power(mic.samples, fromMs, toMs);
                callPower += power(call.samples, fromMs - echoAfterMs, toMs - echoAfterMs);
                continue;
            }
            if (power(ref, fromMs, toMs) < talking * 0.03) continue;  // the local voice pauses
            addLocalWindow(f, project, aloneMic, mic.samples, ref, at, farEcho > talking * 0.03,
                           farTail < talking * 1e-5);
        }
    }
    f.echoToCallDb = db(echo) - db(callPower);
    auto levelDb = [](const double* p) { return 20.0 * std::log10(std::max(p[0], 1e-30) / p[1]); };
    f.localDb = levelDb(project[0]);
    f.localDoubleTalkDb = levelDb(project[1]);
    f.localAloneDb = levelDb(project[2]);
    f.correlation = project[2][0] / std::sqrt(std::max(aloneMic * project[2][1], 1e-30));
    return f;
}

const std::vector<const char*> kFarSentences = {
    "The meeting starts at nine, so please send me the figures before then.",
    "I think the second option is cheaper, but it takes three more weeks to deliver.",
    "We moved the servers to the new building last Thursday, and nothing broke.",
    "Sales were up by seven percent in the north, and flat everywhere else.",
    "She said the report would be ready by Friday afternoon at the latest.",
    "The customer wants a fixed price, which leaves us with all the risk.",
    "If the shipment is late again, we should look for another supplier.",
};
const std::vector<const char*> kLocalSentences = {
    "Could you repeat the last part? The line dropped for a moment.",
    "My train was cancelled, so I am working from the kitchen table today.",
    "Please check the numbers on page twelve; they do not add up.",
    "Which version of the contract did legal approve in the end?",
    "Thank you all for joining, and sorry for starting a little late.",
    "Let us take five minutes and come back to the budget after that.",
};

class LiveRoomTest : public RecordingSystemTest {
  protected:
    // Records the live room without and with "echoCancel" at once and checks the delivered
    // microphone files; with `stall` the call stops for 300 ms halfway. The room's sound
    // comes `roomDelayMs` after the loudspeaker played it.
    void recordAndMeasure(bool stall, double roomDelayMs = kRoomDelayMs);
};

// A canceller that leaves the echo of real speech in a reverberant room in the delivered
// microphone file, or that changes the local voice, alone or while both talk; a segment gain
// that puts the echo back or moves the local voice.
TEST_F(LiveRoomTest, EchoCancellationTakesOutTheFarEndAndKeepsTheLocalVoice) {
    recordAndMeasure(false);
}

// A canceller that loses the echo's place when the call application stalls for a moment on a
// loaded machine (the call's track and the room both have a hole then) and never finds it again.
TEST_F(LiveRoomTest, EchoCancellationKeepsCancellingAfterTheCallStalls) {
    recordAndMeasure(true);
}

// A canceller whose filter covers only the first quarter second leaves an echo that arrives
// later (a Bluetooth or network sink) in the file, whatever it learns.
TEST_F(LiveRoomTest, EchoCancellationFindsAnEchoThatComesLate) {
    recordAndMeasure(false, kLateRoomDelayMs);
}

void LiveRoomTest::recordAndMeasure(bool stall, double roomDelayMs) {
    const double echoAfterMs = roomDelayMs + kGraphMs;
    // The far end talks all along with short pauses; the local speaker waits, then talks with
    // longer pauses, at times alone and at times over the far end.
    const std::vector<float> far =
        conversation({"en-us+m3", "en-gb+f3"}, kFarSentences, 0.0, 0.4, 1.2, 1, dir_);
    const std::vector<float> local = conversation({"en-gb-x-rp+m7", "en-us+f4"}, kLocalSentences,
                                                  kLocalQuietSeconds, 0.8, 2.0, 2, dir_);
    ASSERT_FALSE(far.empty() || local.empty()) << "espeak-ng or ffmpeg failed";
    writeRaw(dir_ / "far.f32", far);
    writeRaw(dir_ / "local.f32", local);
    // The local voice as the recorder's resampler would give it.
    const std::vector<float> localRef = decode(dir_ / "local.f32", kRate, kPlayRate);
    ASSERT_FALSE(localRef.empty());
    testing::CallApp call(
        {"--app-id", testing::kCallBundle, "--play-file", (dir_ / "far.f32").string()});
    ASSERT_TRUE(call.waitReady());
    testing::CallApp talker({"--app-id", "org.tern.testlocal", "--no-record", "--no-autoconnect",
                             "--node-name", "tern-test-local", "--play-file",
                             (dir_ / "local.f32").string(), "--talks"});
    ASSERT_TRUE(talker.waitReady());
    // The session's own microphone tone never pauses; the room and the local speaker replace it.
    testing::MicToneUnlinked quietTone;
    testing::LiveRoom room(dir_, roomImpulse(roomDelayMs));
    ASSERT_TRUE(room.ok()) << room.log();
    for (const std::string side : {"FL", "FR"})
        ASSERT_TRUE(testing::pwLink("tern-test-local:output_" + side, "tern-mic:input_" + side));

    // Both recorders hear the very same call, room and local speaker. The room's process holds
    // an input too (the speaker's monitor), so the call application is named.
    RecorderProcess heardRec;
    RecorderProcess cancelledRec;
    const fs::path heardDir = dir_ / "heard";
    const fs::path cancelledDir = dir_ / "cancelled";
    for (const bool cancel : {false, true}) {
        const Json started = startRecording(cancel ? cancelledRec : heardRec, 10,
                                            {{"dir", (cancel ? cancelledDir : heardDir).string()},
                                             {"echoCancel", cancel},
                                             {"apps", {testing::kCallBundle}}});
        ASSERT_FALSE(started.is_null());
        EXPECT_EQ(started.value("echoCancel", false), cancel) << started.dump();
        ASSERT_EQ(started["tap"]["tapped"].size(), 1u) << started.dump();
        EXPECT_EQ(started["tap"]["tapped"][0]["bundle"], testing::kCallBundle) << started.dump();
    }
    talker.send("talk");
    ASSERT_TRUE(talker.waitLine("talk"));
    // A stalled call plays nothing: the room echoes only what it really played.
    const auto t0 = std::chrono::steady_clock::now();
    bool stalled = !stall;
    for (double at = 0.0; at < kRecordSeconds;
         at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()) {
        if (!stalled && at > kRecordSeconds / 2) {
            stalled = true;
            kill(call.pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(call.pid(), SIGCONT);
        }
        heardRec.readEvent(0.05);
        cancelledRec.readEvent(0.05);
    }
    for (RecorderProcess* rec : {&heardRec, &cancelledRec})
        rec->send(Json{{"cmd", "stop"}});
    ASSERT_TRUE(heardRec.waitFor("stopped", 30));
    ASSERT_TRUE(cancelledRec.waitFor("stopped", 30));

    const RoomFigures heard = measure(heardDir, localRef, kLearnMs, echoAfterMs);
    const RoomFigures cancelled = measure(cancelledDir, localRef, kLearnMs, echoAfterMs);
    const double erle = heard.echoToCallDb - cancelled.echoToCallDb;
    const double localChange = cancelled.localDb - heard.localDb;
    const double doubleTalkChange = cancelled.localDoubleTalkDb - heard.localDoubleTalkDb;
    const double aloneChange = cancelled.localAloneDb - heard.localAloneDb;
    auto gains = [](const RoomFigures& f) {
        std::string s;
        for (double g : f.gainsDb) {
            char text[16];
            std::snprintf(text, sizeof text, " %.1f", g);
            s += text;
        }
        return s;
    };
    std::printf(
        "live room: echo against the call %.1f dB as heard, %.1f dB cancelled (%zu/%zu windows): "
        "ERLE %.1f dB\n",
        heard.echoToCallDb, cancelled.echoToCallDb, heard.echoWindows, cancelled.echoWindows, erle);
    std::printf(
        "local voice: %.1f dB as heard; change %+.2f dB overall (%zu windows), %+.2f dB in "
        "double talk (%zu/%zu), %+.2f dB alone (%zu/%zu); correlation alone %.3f/%.3f\n",
        heard.localDb, localChange, cancelled.localWindows, doubleTalkChange,
        heard.doubleTalkWindows, cancelled.doubleTalkWindows, aloneChange, heard.aloneWindows,
        cancelled.aloneWindows, heard.correlation, cancelled.correlation);
    std::printf("windows of the local voice alone where its place was missed: %zu/%zu\n",
                heard.misplacedWindows, cancelled.misplacedWindows);
    std::printf("microphone gains (dB): as heard%s; cancelled%s\n", gains(heard).c_str(),
                gains(cancelled).c_str());
    RecordProperty("erle_db", std::to_string(erle));
    RecordProperty("local_change_db", std::to_string(localChange));
    RecordProperty("local_double_talk_change_db", std::to_string(doubleTalkChange));

    // The room reached the microphone under the call (the impulse response's 10 dB, less where
    // the reverberation of loud words falls into quieter windows), the local voice was found in
    // the track, and the schedule gave enough of each kind of window in each recording.
    EXPECT_GT(heard.echoToCallDb, -20.0);
    EXPECT_LT(heard.echoToCallDb, 0.0);
    for (const RoomFigures* f : {&heard, &cancelled}) {
        EXPECT_GE(f->echoWindows, 30u);
        EXPECT_GE(f->doubleTalkWindows, 20u);
        EXPECT_GE(f->aloneWindows, 5u);
        EXPECT_LE(f->misplacedWindows * 3, f->aloneWindows + f->misplacedWindows);
    }
    EXPECT_GT(heard.correlation, 0.9);
    EXPECT_GE(erle, 15.0);
    EXPECT_NEAR(localChange, 0.0, 1.0);
    EXPECT_NEAR(doubleTalkChange, 0.0, 1.0);
    EXPECT_NEAR(aloneChange, 0.0, 1.0);

    if (!stall) return;
    // The echo after the stall, given the canceller two seconds to find its place again.
    const double afterMs = kRecordSeconds / 2 * 1e3 + 2500.0;
    const RoomFigures heardAfter = measure(heardDir, localRef, afterMs, echoAfterMs);
    const RoomFigures cancelledAfter = measure(cancelledDir, localRef, afterMs, echoAfterMs);
    const double erleAfter = heardAfter.echoToCallDb - cancelledAfter.echoToCallDb;
    std::printf("after the stall: ERLE %.1f dB (%zu/%zu windows)\n", erleAfter,
                heardAfter.echoWindows, cancelledAfter.echoWindows);
    RecordProperty("erle_after_stall_db", std::to_string(erleAfter));
    EXPECT_GE(heardAfter.echoWindows, 10u);
    EXPECT_GE(erleAfter, 15.0);
}

}  // namespace
}  // namespace tern
