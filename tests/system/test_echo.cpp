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
        double tone;  // the local tone's level
        int state;    // the call's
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
            windows.push_back({fromMs, testing::toneLevel(w, kLocalHz, kRate),
                               callState(fromMs - kEchoAfterMs, toMs - kEchoAfterMs)});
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
    for (size_t i = 0; i < windows.size(); ++i) {
        ++f.windows;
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

// A canceller that leaves the call's echo in the microphone track once it has learnt the room,
// or one that takes the local speaker down with it, also while both talk at once; a start or a
// manifest that does not say the option is on.
TEST_F(RecordingSystemTest, EchoCancellationTakesTheCallOutOfTheMicrophoneAndKeepsTheLocalVoice) {
    testing::CallApp call({"--app-id", testing::kCallBundle, "--speech"});
    ASSERT_TRUE(call.waitReady());
    // The local speaker, talking into the virtual microphone.
    testing::CallApp local({"--app-id", "org.tern.testlocal", "--no-record", "--freq", "1000",
                            "--level", "0.25", "--talks", "--no-autoconnect", "--node-name",
                            "tern-test-local"});
    ASSERT_TRUE(local.waitReady());
    // The session's own microphone tone never pauses; the local speaker and the room replace it
    // for this test.
    MicToneUnlinked quietTone;
    for (const std::string side : {"FL", "FR"})
        ASSERT_TRUE(testing::pwLink("tern-test-local:output_" + side, "tern-mic:input_" + side));
    // The room hears what the speaker really plays, so a call that stalls leaves no echo of
    // what it never played.
    testing::LiveRoom room(dir_, roomImpulse());
    ASSERT_TRUE(room.ok()) << room.log();

    EchoFigures figures[2];
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "echoCancel" : "as heard");
        const fs::path dir = dir_ / (cancel ? "cancelled" : "heard");
        RecorderProcess rec;
        const Json started = startRecording(
            rec, 10,
            {{"dir", dir.string()}, {"echoCancel", cancel}, {"apps", {testing::kCallBundle}}});
        ASSERT_FALSE(started.is_null());
        local.send("talk");
        ASSERT_TRUE(local.waitLine("talk"));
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
    RecordProperty("erle_db", std::to_string(erle));
    RecordProperty("local_change_db", std::to_string(localChange));
    RecordProperty("local_double_talk_change_db", std::to_string(doubleTalkChange));

    // The room reached the microphone: the echo is there, about 10 dB under the call, and the
    // schedule gave enough of both kinds of window in each take.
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
    EXPECT_GE(erle, 25.0);
    EXPECT_NEAR(localChange, 0.0, 1.0);
    EXPECT_NEAR(doubleTalkChange, 0.0, 1.0);
    EXPECT_NEAR(aloneChange, 0.0, 1.0);
}

}  // namespace
}  // namespace tern
