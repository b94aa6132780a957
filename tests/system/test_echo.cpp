// Echo cancellation on a real session: the call plays a speech-like far end, a live room
// (tests/system/live_room.h) carries what the speaker plays into the virtual microphone, and a
// second program plays the local voice there: a tone that listens first, then talks over the far
// end and pauses. The same call is recorded without and with "echoCancel", and the two
// microphone tracks are compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "tests/speech_echo.h"
#include "tests/system/live_room.h"
#include "tests/system/recording_fixture.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::MicToneUnlinked;
using testing::RecorderProcess;
using testing::RecordingSystemTest;

constexpr double kRate = 24000.0;
// The local speaker (tests/speech_echo.h has its schedule).
constexpr double kLocalHz = 1000.0;
// The echo comes this much after the call in the microphone track: the room's delay, plus the
// virtual microphone's graph cycle.
constexpr double kEchoDelayMs = 80.0;
constexpr double kEchoAfterMs = kEchoDelayMs + 20.0;
// The canceller's time to learn the room; nothing before it is measured.
constexpr double kConvergeMs = 15000.0;
constexpr size_t kWindow = 2400;  // 100 ms: whole cycles of the local tone and of every comb tone
constexpr double kSlotMs = 10.0;  // resolution of the call's talk and pause
// ERLE in a room whose pink noise is at -40 dBFS: the recorder takes out 18-25 dB there, the
// least on a loaded machine (the noise in the comb's bins bounds the measure at about 28 dB); a
// canceller that does not learn beside the noise takes out a few.
constexpr double kNoisyRoomMinErleDb = 12.0;
// A steady hum in the room: whole cycles of 100 ms windows, none near a comb tone.
constexpr int64_t kHumHz = 120;

// One stream of a finished recording on the recorder's clock: each segment's start and samples
// (the decoder's tail beyond the segment's length cut off).
struct Track {
    std::vector<std::pair<double, std::vector<float>>> segments;
};

Track trackOf(const Json& manifest, const std::string& stream) {
    std::map<int64_t, std::pair<double, std::vector<float>>> byIndex;
    for (const auto& s : manifest["segments"]) {
        if (s["stream"] != stream) continue;
        std::vector<float> audio = readAudioFile(s["file"].get<std::string>()).channel0;
        audio.resize(std::min(
            audio.size(), size_t(std::llround(s["durationMs"].get<double>() * kRate / 1000.0))));
        byIndex[s["index"].get<int64_t>()] = {s["deviceStartMs"].get<double>(), std::move(audio)};
    }
    Track t;
    for (auto& [index, segment] : byIndex)
        t.segments.push_back(std::move(segment));
    return t;
}

// The call's RMS in 10 ms slots from `t0` on the recorder's clock; slots it does not cover hold -1.
std::vector<double> callSlots(const Track& call, double t0) {
    std::vector<double> slots;
    const auto perSlot = size_t(kSlotMs * kRate / 1000.0);
    for (const auto& [startMs, audio] : call.segments) {
        for (size_t at = 0; at + perSlot <= audio.size(); at += perSlot) {
            const double ms = startMs + double(at) * 1000.0 / kRate - t0;
            if (ms < 0) continue;
            const auto slot = size_t(std::llround(ms / kSlotMs));
            if (slot >= slots.size()) slots.resize(slot + 1, -1.0);
            slots[slot] = testing::rms(std::vector<float>(
                audio.begin() + std::ptrdiff_t(at), audio.begin() + std::ptrdiff_t(at + perSlot)));
        }
    }
    return slots;
}

// What one microphone track holds after the canceller's learning time.
struct EchoFigures {
    double echoToCallDb = 0.0;  // the comb's power in the microphone against the call's
    double localDb = 0.0;       // the local tone where the local speaker talks
    double localDoubleTalkDb = 0.0;
    double localAloneDb = 0.0;  // where the call pauses
    size_t windows = 0;
    size_t unheardWindows = 0;  // left out: their echo's reference never reached the recorder
    size_t localWindows = 0;
    size_t doubleTalkWindows = 0;
    size_t aloneWindows = 0;
    double gainDb = 0.0;            // the largest microphone gain of the measured segments
    double loudestEchoDb = -300.0;  // the comb's power in the window that holds the most of it
    double loudestEchoAtS = 0.0;    // that window's start, from the recording's start
    double floorDb = -300.0;        // the track's power where neither talks
};

double db(double power) {
    return 10.0 * std::log10(std::max(power, 1e-30));
}

EchoFigures measure(const fs::path& dir) {
    const Json manifest = Json::parse(std::ifstream(dir / "manifest.json"));
    const Track mic = trackOf(manifest, "mic");
    const Track call = trackOf(manifest, "call");
    EchoFigures f;
    if (mic.segments.empty() || call.segments.empty()) return f;
    const double t0 = mic.segments.front().first;
    const std::vector<double> slots = callSlots(call, t0);
    // The comb's RMS while the call talks.
    const double talking =
        testing::kSpeechToneAmplitude * std::sqrt(0.5 * double(testing::kSpeechHz.size()));

    // The call's state through the span of the call heard in a window, with 30 ms either side
    // for the room's reflections and the clocks' slack: 1 talking, 0 silent, -1 mixed or unknown.
    auto callState = [&](double fromMs, double toMs) {
        bool allOn = true;
        bool allOff = true;
        for (auto s = int64_t(std::floor((fromMs - 30.0) / kSlotMs));
             s <= int64_t(std::ceil((toMs + 30.0) / kSlotMs)); ++s) {
            const double r = s >= 0 && size_t(s) < slots.size() ? slots[size_t(s)] : -1.0;
            allOn = allOn && r > 0.5 * talking;
            allOff = allOff && r >= 0.0 && r < 0.01 * talking;
        }
        return allOn ? 1 : allOff ? 0 : -1;
    };

    // The call's mean power over a span (slots it does not cover count as silence).
    auto callPowerIn = [&](double fromMs, double toMs) {
        double sum = 0.0;
        int64_t count = 0;
        for (auto s = int64_t(std::llround(fromMs / kSlotMs));
             s < int64_t(std::llround(toMs / kSlotMs)); ++s, ++count) {
            const double r = s >= 0 && size_t(s) < slots.size() ? slots[size_t(s)] : 0.0;
            sum += std::max(r, 0.0) * std::max(r, 0.0);
        }
        return count > 0 ? sum / double(count) : 0.0;
    };

    // The call application, starved of the processor for a moment, plays nothing while the room
    // (another process) goes on playing the echo of its schedule; the recorder rightly records
    // silence for the call then, and no canceller can take out an echo whose reference never
    // played. Such holes are the slots where the call's schedule talks and its track is silent;
    // the schedule's place on the recorder's clock is where the track agrees with it best.
    const int64_t periodSlots = testing::speechPeriodMs() / int64_t(kSlotMs);
    auto scheduleTalks = [&](int64_t slot, int64_t shift) {
        // Well inside a talk: its 10 ms edges and the slot's own length kept clear.
        const auto perSlot = int64_t(kSlotMs) * 48;
        const int64_t n = (slot + shift) * perSlot;
        return testing::speechEnvelope(n - perSlot, 48000) == 1.0 &&
               testing::speechEnvelope(n + 2 * perSlot, 48000) == 1.0;
    };
    int64_t bestShift = 0;
    int64_t bestAgreement = -1;
    for (int64_t shift = 0; shift < periodSlots; ++shift) {
        int64_t agreement = 0;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i] < 0.0) continue;
            const bool on = slots[i] > 0.5 * talking;
            agreement += on == scheduleTalks(int64_t(i), shift) ? 1 : 0;
        }
        if (agreement > bestAgreement) {
            bestAgreement = agreement;
            bestShift = shift;
        }
    }
    auto referenceMissing = [&](double fromMs, double toMs) {
        for (auto s = int64_t(std::floor((fromMs - 30.0) / kSlotMs));
             s <= int64_t(std::ceil((toMs + 30.0) / kSlotMs)); ++s) {
            const double r = s >= 0 && size_t(s) < slots.size() ? slots[size_t(s)] : -1.0;
            if (scheduleTalks(s, bestShift) && r < 0.01 * talking) return true;
        }
        return false;
    };

    double echo = 0.0;
    double callPower = 0.0;
    struct Window {
        double fromMs;
        double tone;   // the local tone's level
        int state;     // the call's
        double power;  // the whole window's
    };
    std::vector<Window> windows;
    for (const auto& [startMs, audio] : mic.segments) {
        for (size_t at = 0; at + kWindow <= audio.size(); at += kWindow) {
            const double fromMs = startMs + double(at) * 1000.0 / kRate - t0;
            if (fromMs < kConvergeMs) continue;
            const double toMs = fromMs + double(kWindow) * 1000.0 / kRate;
            if (referenceMissing(fromMs - kEchoAfterMs, toMs - kEchoAfterMs)) {
                ++f.unheardWindows;
                continue;
            }
            const std::span<const float> w(audio.data() + at, kWindow);
            double comb = 0.0;
            for (int64_t hz : testing::kSpeechHz) {
                const double level = testing::toneLevel(w, double(hz), kRate);
                comb += level * level;
            }
            echo += comb;
            if (db(comb) > f.loudestEchoDb) {
                f.loudestEchoDb = db(comb);
                f.loudestEchoAtS = fromMs / 1000.0;
            }
            callPower += callPowerIn(fromMs - kEchoAfterMs, toMs - kEchoAfterMs);
            const double rmsLevel = testing::rms(std::vector<float>(w.begin(), w.end()));
            windows.push_back({fromMs, testing::toneLevel(w, kLocalHz, kRate),
                               callState(fromMs - kEchoAfterMs, toMs - kEchoAfterMs),
                               rmsLevel * rmsLevel});
        }
    }
    // The local speaker's level where they talk through the window and both its neighbours, so
    // that windows cut by their pauses (which fall differently in each take) do not count.
    constexpr double kTalkingLevel = 0.03;  // -30 dBFS, far under the tone, far over silence
    const double windowMs = double(kWindow) * 1000.0 / kRate;
    auto localTalks = [&](size_t i, size_t j) {
        return j < windows.size() &&
               std::abs(std::abs(windows[j].fromMs - windows[i].fromMs) - windowMs) < 1.0 &&
               windows[j].tone > kTalkingLevel;
    };
    double local[3] = {0.0, 0.0, 0.0};  // all, double talk, alone
    double floor = 0.0;
    size_t floorWindows = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        ++f.windows;
        if (windows[i].state == 0 && windows[i].tone < 0.001) {
            floor += windows[i].power;
            ++floorWindows;
        }
        if (windows[i].tone < kTalkingLevel || i == 0 || !localTalks(i, i - 1) ||
            !localTalks(i, i + 1))
            continue;
        const double power = windows[i].tone * windows[i].tone;
        ++f.localWindows;
        local[0] += power;
        if (windows[i].state == 1) {
            ++f.doubleTalkWindows;
            local[1] += power;
        } else if (windows[i].state == 0) {
            ++f.aloneWindows;
            local[2] += power;
        }
    }
    f.echoToCallDb = db(echo) - db(callPower);
    f.floorDb = db(floor / double(std::max<size_t>(floorWindows, 1)));
    f.localDb = db(local[0] / double(std::max<size_t>(f.localWindows, 1)));
    f.localDoubleTalkDb = db(local[1] / double(std::max<size_t>(f.doubleTalkWindows, 1)));
    f.localAloneDb = db(local[2] / double(std::max<size_t>(f.aloneWindows, 1)));
    for (const auto& s : manifest["segments"]) {
        if (s["stream"] == "mic") f.gainDb = std::max(f.gainDb, s["gainDb"].get<double>());
    }
    return f;
}

// The room of tests/speech_echo.h's RoomEcho as an impulse response at the graph's rate: the
// sound kEchoDelayMs late and 10 dB down, reflections 7 and 13 ms after it, through a one-pole
// low-pass at 2.5 kHz.
std::vector<float> roomImpulse() {
    constexpr double kPlayRate = 48000.0;
    const auto delay = size_t(std::llround(kEchoDelayMs * kPlayRate / 1000.0));
    const auto perMs = size_t(kPlayRate / 1000.0);
    std::vector<double> taps(delay + 20 * perMs, 0.0);
    const double gain = std::pow(10.0, -10.0 / 20.0);
    taps[delay] = gain;
    taps[delay + 7 * perMs] = 0.5 * gain;
    taps[delay + 13 * perMs] = 0.3 * gain;
    const double pole = std::exp(-2.0 * std::numbers::pi * 2500.0 / kPlayRate);
    std::vector<float> h(taps.size());
    double state = 0.0;
    for (size_t i = 0; i < taps.size(); ++i) {
        state = (1.0 - pole) * taps[i] + pole * state;
        h[i] = float(state);
    }
    return h;
}

// Pink noise at kPlayRate with the given RMS: white noise through a sum of one-pole filters
// that falls 3 dB an octave from 20 Hz to 12 kHz, looped by its player.
std::vector<float> pinkNoise(double seconds, double dbfsRms) {
    constexpr double kPlayRate = 48000.0;
    std::mt19937 rng(11);
    std::normal_distribution<double> white(0.0, 1.0);
    // Paul Kellet's economy filter: three poles, within 0.5 dB of 1/f over the band.
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    std::vector<float> out(size_t(seconds * kPlayRate));
    double power = 0.0;
    for (float& v : out) {
        const double w = white(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v = float(b0 + b1 + b2 + w * 0.1848);
        power += double(v) * v;
    }
    const double gain = std::pow(10.0, dbfsRms / 20.0) / std::sqrt(power / double(out.size()));
    for (float& v : out)
        v = float(v * gain);
    return out;
}

void writeRaw(const fs::path& file, const std::vector<float>& x) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
}

// A program that plays into the virtual microphone only: the local speaker, a room's noise, a
// hum. Its node is `name`, linked to both of the microphone's inputs by hand.
class IntoMicrophone {
  public:
    IntoMicrophone(const std::string& name, std::vector<std::string> args)
        : app_([&] {
              std::vector<std::string> all = {"--app-id",         "org.tern." + name, "--no-record",
                                              "--no-autoconnect", "--node-name",      name};
              all.insert(all.end(), args.begin(), args.end());
              return all;
          }()) {
        ok_ = app_.waitReady();
        for (const std::string side : {"FL", "FR"})
            ok_ = ok_ && testing::pwLink(name + ":output_" + side, "tern-mic:input_" + side);
    }
    bool ok() const { return ok_; }
    testing::CallApp& app() { return app_; }

  private:
    testing::CallApp app_;
    bool ok_ = false;
};

class EchoSystemTest : public RecordingSystemTest {
  protected:
    // Records the call (the comb, into a live room) as heard and with "echoCancel", one after the
    // other, beside a local speaker and, with `noiseDbfs`, the room's pink noise; their figures.
    void recordBoth(std::optional<double> noiseDbfs, EchoFigures (&figures)[2]);
};

void EchoSystemTest::recordBoth(std::optional<double> noiseDbfs, EchoFigures (&figures)[2]) {
    testing::CallApp call({"--app-id", testing::kCallBundle, "--speech"});
    ASSERT_TRUE(call.waitReady());
    // The session's own microphone tone never pauses; the local speaker, the noise and the room
    // replace it for these tests.
    MicToneUnlinked quietTone;
    // The local speaker, talking into the virtual microphone.
    IntoMicrophone local("tern-test-local", {"--freq", "1000", "--level", "0.25", "--talks"});
    ASSERT_TRUE(local.ok());
    std::optional<IntoMicrophone> noise;
    if (noiseDbfs) {
        writeRaw(dir_ / "noise.f32", pinkNoise(7.3, *noiseDbfs));
        noise.emplace("tern-test-noise",
                      std::vector<std::string>{"--play-file", (dir_ / "noise.f32").string()});
        ASSERT_TRUE(noise->ok());
    }
    // The room hears what the speaker really plays, so a call that stalls leaves no echo of
    // what it never played.
    testing::LiveRoom room(dir_, roomImpulse());
    ASSERT_TRUE(room.ok()) << room.log();

    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "echoCancel" : "as heard");
        const fs::path dir = dir_ / (cancel ? "cancelled" : "heard");
        RecorderProcess rec;
        const Json started = startRecording(
            rec, 10,
            {{"dir", dir.string()}, {"echoCancel", cancel}, {"apps", {testing::kCallBundle}}});
        ASSERT_FALSE(started.is_null());
        local.app().send("talk");
        ASSERT_TRUE(local.app().waitLine("talk"));
        EXPECT_EQ(started.value("echoCancel", false), cancel) << started.dump();
        ASSERT_EQ(started["tap"]["tapped"].size(), 1u) << started.dump();
        EXPECT_EQ(started["tap"]["tapped"][0]["bundle"], testing::kCallBundle) << started.dump();
        // Three cuts: the canceller carries what it learnt, and the call's samples past the
        // microphone's end, across the ones at 10 and 20 s.
        readFor(rec, 30.5);
        rec.send(Json{{"cmd", "stop"}});
        ASSERT_TRUE(rec.waitFor("stopped", 30));
        const Json manifest = Json::parse(std::ifstream(dir / "manifest.json"));
        EXPECT_EQ(manifest.value("echoCancel", false), cancel);
        figures[cancel] = measure(dir);
    }
}

// The figures of both takes, printed and recorded; the checks every room shares: the echo is
// there, about 10 dB under the call, the schedule gave enough of both kinds of window in each
// take, and the local voice keeps its level, also while both talk. Returns the ERLE.
double checkRoom(const EchoFigures (&figures)[2]) {
    const EchoFigures& heard = figures[0];
    const EchoFigures& cancelled = figures[1];
    const double erle = heard.echoToCallDb - cancelled.echoToCallDb;
    const double localChange = cancelled.localDb - heard.localDb;
    const double doubleTalkChange = cancelled.localDoubleTalkDb - heard.localDoubleTalkDb;
    const double aloneChange = cancelled.localAloneDb - heard.localAloneDb;
    std::printf("echo against the call: %.1f dB as heard, %.1f dB cancelled: ERLE %.1f dB\n",
                heard.echoToCallDb, cancelled.echoToCallDb, erle);
    std::printf(
        "local tone: %.1f dBFS as heard; change %+.2f dB overall (%zu windows), "
        "%+.2f dB in double talk (%zu/%zu windows), %+.2f dB alone (%zu/%zu windows); "
        "microphone gain %.1f/%.1f dB\n",
        heard.localDb, localChange, cancelled.localWindows, doubleTalkChange,
        heard.doubleTalkWindows, cancelled.doubleTalkWindows, aloneChange, heard.aloneWindows,
        cancelled.aloneWindows, heard.gainDb, cancelled.gainDb);
    // Where a canceller lets the echo through for a moment (at a cut, at the call's first words
    // after a pause), the loudest window says when.
    std::printf("loudest 100 ms of echo: %.1f dBFS as heard, %.1f dBFS cancelled (at %.1f s)\n",
                heard.loudestEchoDb, cancelled.loudestEchoDb, cancelled.loudestEchoAtS);
    std::printf("windows left out where the call's audio never reached the recorder: %zu/%zu\n",
                heard.unheardWindows, cancelled.unheardWindows);
    std::printf("the room where neither talks: %.1f dBFS as heard, %.1f dBFS cancelled\n",
                heard.floorDb, cancelled.floorDb);
    ::testing::Test::RecordProperty("erle_db", std::to_string(erle));
    ::testing::Test::RecordProperty("local_change_db", std::to_string(localChange));
    ::testing::Test::RecordProperty("local_double_talk_change_db",
                                    std::to_string(doubleTalkChange));

    EXPECT_GT(heard.echoToCallDb, -20.0);
    EXPECT_LT(heard.echoToCallDb, 0.0);
    for (const EchoFigures* f : {&heard, &cancelled}) {
        EXPECT_GE(f->windows, 100u);
        // A session so starved that the call seldom played would say nothing of the canceller.
        EXPECT_LE(f->unheardWindows * 4, f->windows);
        EXPECT_GE(f->doubleTalkWindows, 20u);
        EXPECT_GE(f->aloneWindows, 10u);
    }
    // A canceller that took the local speaker's voice out would leave fewer windows of it.
    EXPECT_GE(cancelled.localWindows * 10, heard.localWindows * 9);
    EXPECT_NEAR(localChange, 0.0, 1.0);
    EXPECT_NEAR(doubleTalkChange, 0.0, 1.0);
    EXPECT_NEAR(aloneChange, 0.0, 1.0);
    return erle;
}

// A canceller that leaves the call's echo in the microphone track once it has learnt the room,
// or one that takes the local speaker down with it, also while both talk at once; a start or a
// manifest that does not say the option is on.
TEST_F(EchoSystemTest, EchoCancellationTakesTheCallOutOfTheMicrophoneAndKeepsTheLocalVoice) {
    EchoFigures figures[2];
    recordBoth(std::nullopt, figures);
    if (HasFatalFailure()) return;
    EXPECT_GE(checkRoom(figures), 25.0);
}

// A canceller whose learning the room's noise keeps shut (or that takes the noise for the local
// speaker and stops learning) leaves the echo in a room with a noise floor at -40 dBFS; one that
// learns the noise takes the local voice down with it.
TEST_F(EchoSystemTest, EchoCancellationLearnsTheRoomBesideItsNoise) {
    EchoFigures figures[2];
    recordBoth(-40.0, figures);
    if (HasFatalFailure()) return;
    // The noise reached the microphone.
    EXPECT_NEAR(figures[0].floorDb, -40.0, 2.0);
    EXPECT_GE(checkRoom(figures), kNoisyRoomMinErleDb);
}

// A stream's samples on one timeline from `t0` on the recorder's clock (a segment's samples
// before it dropped).
std::vector<float> timelineOf(const Track& track, double t0) {
    std::vector<float> out;
    for (const auto& [startMs, audio] : track.segments) {
        const auto at = std::llround((startMs - t0) * kRate / 1000.0);
        const size_t skip = at < 0 ? size_t(-at) : 0;
        if (skip >= audio.size()) continue;
        const auto from = size_t(std::max<int64_t>(at, 0));
        if (out.size() < from + audio.size() - skip) out.resize(from + audio.size() - skip, 0.0f);
        std::copy(audio.begin() + std::ptrdiff_t(skip), audio.end(),
                  out.begin() + std::ptrdiff_t(from));
    }
    return out;
}

// A canceller that does harm where the microphone hears no echo: with a steady hum in the room
// and a call that the microphone does not hear, it wrote the call into the microphone's files,
// or took the hum down for seconds as if it were the echo. Both recorders take the same session
// at once, so that a graph cycle the hum's player misses is in both.
TEST_F(EchoSystemTest, EchoCancellationLeavesAMicrophoneThatHearsNoEchoAsItWasHeard) {
    testing::CallApp call({"--app-id", testing::kCallBundle, "--speech"});
    ASSERT_TRUE(call.waitReady());
    MicToneUnlinked quietTone;
    IntoMicrophone hum("tern-test-hum", {"--freq", std::to_string(kHumHz), "--level", "0.01"});
    ASSERT_TRUE(hum.ok());

    RecorderProcess heardRec;
    RecorderProcess cancelledRec;
    for (const bool cancel : {false, true}) {
        const Json started =
            startRecording(cancel ? cancelledRec : heardRec, 10,
                           {{"dir", (dir_ / (cancel ? "cancelled" : "heard")).string()},
                            {"echoCancel", cancel},
                            {"apps", {testing::kCallBundle}}});
        ASSERT_FALSE(started.is_null());
        ASSERT_EQ(started["tap"]["tapped"].size(), 1u) << started.dump();
    }
    for (const auto t0 = Clock::now(); Clock::now() - t0 < std::chrono::seconds(30);) {
        heardRec.readEvent(0.05);
        cancelledRec.readEvent(0.05);
    }
    for (RecorderProcess* rec : {&heardRec, &cancelledRec})
        rec->send(Json{{"cmd", "stop"}});
    ASSERT_TRUE(heardRec.waitFor("stopped", 30));
    ASSERT_TRUE(cancelledRec.waitFor("stopped", 30));

    Json manifests[2];
    Track mics[2];
    for (const bool cancel : {false, true}) {
        manifests[cancel] =
            Json::parse(std::ifstream(dir_ / (cancel ? "cancelled" : "heard") / "manifest.json"));
        mics[cancel] = trackOf(manifests[cancel], "mic");
        ASSERT_FALSE(mics[cancel].segments.empty());
        ASSERT_FALSE(trackOf(manifests[cancel], "call").segments.empty());
        for (const auto& s : manifests[cancel]["segments"])
            if (s["stream"] == "mic") {
                EXPECT_EQ(s["gainDb"].get<double>(), 0.0) << s.dump();
            }
    }
    const double t0 = std::max(mics[0].segments.front().first, mics[1].segments.front().first);
    const std::vector<float> tracks[2] = {timelineOf(mics[0], t0), timelineOf(mics[1], t0)};
    const size_t n = std::min(tracks[0].size(), tracks[1].size());
    ASSERT_GE(n, size_t(25 * kRate));

    // The call in 100 ms windows (whole cycles of every comb tone and of the hum).
    double loudestCall[2] = {-300.0, -300.0};
    for (const bool cancel : {false, true}) {
        for (size_t at = 0; at + kWindow <= n; at += kWindow) {
            const std::span<const float> w(tracks[cancel].data() + at, kWindow);
            double comb = 0.0;
            for (int64_t hz : testing::kSpeechHz) {
                const double level = testing::toneLevel(w, double(hz), kRate);
                comb += level * level;
            }
            loudestCall[cancel] = std::max(loudestCall[cancel], db(comb));
        }
    }
    // The hum second by second, as heard and cancelled.
    double worstHumChange = 0.0;
    double worstAtS = 0.0;
    double humDb = 0.0;
    const auto second = size_t(kRate);
    for (size_t at = 0; at + second <= n; at += second) {
        double level[2];
        for (const bool cancel : {false, true}) {
            level[cancel] =
                20.0 *
                std::log10(std::max(
                    testing::toneLevel(std::span<const float>(tracks[cancel].data() + at, second),
                                       double(kHumHz), kRate),
                    1e-15));
        }
        if (at == 0) humDb = level[0];
        if (std::abs(level[1] - level[0]) > std::abs(worstHumChange)) {
            worstHumChange = level[1] - level[0];
            worstAtS = double(at) / kRate;
        }
    }
    std::printf(
        "the call in the microphone files: loudest 100 ms %.1f dBFS as heard, %.1f dBFS "
        "cancelled; the hum %.1f dBFS, its worst second %+.2f dB cancelled (at %.0f s)\n",
        loudestCall[0], loudestCall[1], humDb, worstHumChange, worstAtS);
    EXPECT_NEAR(humDb, -43.0, 1.0);
    EXPECT_LE(loudestCall[0], -70.0);
    EXPECT_LE(loudestCall[1], -70.0);
    EXPECT_LE(std::abs(worstHumChange), 0.5);
}

}  // namespace
}  // namespace tern
