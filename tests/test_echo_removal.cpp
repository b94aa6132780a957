// The call's echo taken out of a microphone segment with the real canceller, on a synthetic
// room: the call's speech-like bursts come back delayed, attenuated and filtered beside a local
// tone that listens first and then talks, pauses and talks over the call.
#include "stream/echo_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "audio_test_util.h"
#include "base/constants.h"
#include "echo/look_ahead_canceller.h"
#include "echo/stationary_floor.h"
#include "platform/private_file.h"
#include "scratch_dir.h"
#include "stream/finished_segment.h"
#include "stream/levels.h"
#include "stream/spool.h"
#include "stream/take_encoder.h"
#include "tests/room_impulse.h"
#include "tests/speech_echo.h"

namespace tern {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr size_t kRate = 24000;
constexpr double kLocalHz = 1000.0;
// The call: a comb of tones around the local one, switched on and off like speech.
const std::vector<double> kCallHz = {350, 550, 750, 1350, 1550, 1850, 2150, 2450, 2750, 3150};

// Power of one frequency in a block.
double tonePower(std::span<const float> x, double hz) {
    const double level = testing::toneLevel(x, hz, kRate);
    return level * level;
}

double callPower(std::span<const float> x) {
    double p = 0.0;
    for (double hz : kCallHz)
        p += tonePower(x, hz);
    return p;
}

struct Room {
    std::vector<float> call;
    std::vector<float> echo;  // what the microphone hears of the call
    std::vector<float> local;
};

enum class Far { Comb, Noise };
enum class Local {
    Silent,
    Talks,   // listens for 6 s, then talks two seconds of every three
    Steady,  // never pauses
};

// How late and how far down the echo comes.
struct EchoPath {
    double delayMs = 80.0;
    double lossDb = 10.0;
};

// `seconds` of call and local voice; the echo comes along `path`, with two reflections and a
// low-pass.
Room room(double seconds, Local localVoice, Far far = Far::Comb, EchoPath path = {}) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    Room r{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
    std::mt19937 rng(1);
    double envelope = 0.0;
    bool on = false;
    int left = 0;
    for (size_t i = 0; i < n; ++i) {
        if (left-- <= 0) {
            on = !on;
            left = std::uniform_int_distribution<int>(3600, 14400)(rng);
        }
        envelope += ((on ? 1.0 : 0.0) - envelope) * 0.002;
        double v = 0.0;
        if (far == Far::Comb) {
            for (size_t k = 0; k < kCallHz.size(); ++k)
                v += std::sin(2.0 * std::numbers::pi * kCallHz[k] * double(i) / kRate + double(k));
        } else {
            v = std::normal_distribution<double>(0.0, 2.2)(rng);
        }
        r.call[i] = float(envelope * 0.05 * v);
        const bool talks = localVoice == Local::Steady ||
                           (localVoice == Local::Talks && i >= 6 * kRate && (i / kRate) % 3 != 0);
        if (talks)
            r.local[i] =
                float(0.25 * std::sin(2.0 * std::numbers::pi * kLocalHz * double(i) / kRate));
    }
    const auto delay = static_cast<size_t>(double(kRate) * path.delayMs / 1000.0);
    const double gain = std::pow(10.0, -path.lossDb / 20.0);
    double lowPass = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double x = 0.0;
        if (i >= delay) x += gain * r.call[i - delay];
        if (i >= delay + 168) x += 0.5 * gain * r.call[i - delay - 168];
        if (i >= delay + 312) x += 0.3 * gain * r.call[i - delay - 312];
        lowPass = 0.6 * lowPass + 0.4 * x;
        r.echo[i] = float(lowPass);
    }
    return r;
}

// A take of the writer's making whose first sample sits at `startMs` on the recorder's clock.
Take spooledTake(const std::filesystem::path& dir, const std::string& stream,
                 const std::vector<float>& samples, double startMs) {
    StreamWriter writer(stream, dir);
    writer.appendSamples(samples, startMs + 1000.0 * double(samples.size()) / kRate);
    return writer.take();
}

std::vector<float> mixed(const Room& r) {
    std::vector<float> out(r.call.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = r.local[i] + r.echo[i];
    return out;
}

// The laptop moves at `atSeconds`: from then on the echo is `moved`'s (the same call and local
// speaker along another path).
void moveLaptop(Room& r, const Room& moved, double atSeconds) {
    const auto at = static_cast<ptrdiff_t>(atSeconds * kRate);
    std::copy(moved.echo.begin() + at, moved.echo.end(), r.echo.begin() + at);
}

// The samples of `x` from `from` to `to` seconds, and a room's.
std::vector<float> between(const std::vector<float>& x, double from, double to) {
    return std::vector<float>(x.begin() + static_cast<ptrdiff_t>(from * kRate),
                              x.begin() + static_cast<ptrdiff_t>(to * kRate));
}

Room between(const Room& r, double from, double to) {
    return {between(r.call, from, to), between(r.echo, from, to), between(r.local, from, to)};
}

// What the canceller left of the echo and of the local speaker, from 8 s on (time to learn)
// in 100 ms windows: the echo in the call's band (all of it for a broadband call, the local
// voice taken out by its known samples) with and without, and the local tone against its own
// clean level, apart where the echo reaches the microphone (both talk) and where it does not.
struct Outcome {
    double erleDb = 0.0;
    double localBothTalkDb = 0.0;
    double localAloneDb = 0.0;
};

Outcome measure(const Room& r, const std::vector<float>& out, Far far, double fromSeconds = 8.0,
                double localHz = kLocalHz) {
    const std::vector<float> heard = mixed(r);
    double echoBefore = 0.0, echoAfter = 0.0;
    double bothClean = 0.0, bothOut = 0.0, aloneClean = 0.0, aloneOut = 0.0;
    const size_t w = kRate / 10;
    std::vector<float> before(w), after(w);
    for (auto at = static_cast<size_t>(fromSeconds * kRate); at + w <= out.size(); at += w) {
        for (size_t i = 0; i < w; ++i) {
            before[i] = heard[at + i] - (far == Far::Noise ? r.local[at + i] : 0.0f);
            after[i] = out[at + i] - (far == Far::Noise ? r.local[at + i] : 0.0f);
        }
        if (far == Far::Comb) {
            echoBefore += callPower(before);
            echoAfter += callPower(after);
        } else {
            echoBefore += double(rms(before)) * rms(before);
            echoAfter += double(rms(after)) * rms(after);
        }
        const std::span<const float> clean(r.local.data() + at, w);
        if (rms(clean) == 0.0f) continue;
        const std::span<const float> kept(out.data() + at, w);
        const bool echo = rms(std::span<const float>(r.echo.data() + at, w)) > 1e-3f;
        (echo ? bothClean : aloneClean) += tonePower(clean, localHz);
        (echo ? bothOut : aloneOut) += tonePower(kept, localHz);
    }
    Outcome o;
    o.erleDb = 10.0 * std::log10(echoBefore / echoAfter);
    o.localBothTalkDb = bothClean > 0 ? 10.0 * std::log10(bothOut / bothClean) : 0.0;
    o.localAloneDb = aloneClean > 0 ? 10.0 * std::log10(aloneOut / aloneClean) : 0.0;
    std::printf("echo removed %.1f dB; local voice %+.2f dB while both talk, %+.2f dB alone\n",
                o.erleDb, o.localBothTalkDb, o.localAloneDb);
    return o;
}

// `clip`: the microphone saturates at full scale.
std::vector<float> cancelled(const Room& r, bool clip = false) {
    EchoCanceller canceller;
    std::vector<float> out = mixed(r);
    if (clip) {
        for (float& v : out)
            v = std::clamp(v, -1.0f, 1.0f);
    }
    const size_t n = canceller.frameSamples();
    for (size_t at = 0; at + n <= out.size(); at += n) {
        canceller.process(std::span<const float>(r.call.data() + at, n),
                          std::span<float>(out.data() + at, n));
    }
    return out;
}

// As the cut runs the canceller: a second at a time, with the next seconds at hand.
std::vector<float> cancelledAhead(const Room& r) {
    LookAheadCanceller canceller;
    const std::vector<float> heard = mixed(r);
    std::vector<float> out;
    std::vector<char> echoOnly;
    const size_t step = canceller.stepSamples();
    for (size_t at = 0; at < heard.size(); at += step) {
        const size_t ahead = std::min(canceller.aheadSamples(), heard.size() - at);
        canceller.push(std::span<const float>(r.call.data() + at, ahead),
                       std::span<const float>(heard.data() + at, ahead), std::min(step, ahead));
        canceller.pull(out, echoOnly, at + step >= heard.size());
    }
    return out;
}

// A reference misaligned by the start times (or read backwards) leaves the echo in; a
// canceller that learns the local speaker's voice lowers it while both talk; a result whose
// levels, length or spool marking do not match its samples.
class EchoRemovalAlignment : public ::testing::TestWithParam<double> {};

TEST_P(EchoRemovalAlignment, TakesTheEchoOutAndKeepsTheLocalSpeaker) {
    ScratchDir dir;
    const double callLeadMs = GetParam();  // how much later the call's spool starts
    const Room r = room(24.0, Local::Talks);
    const double micStart = 100000.0;
    // The call's spool holds only what the tap delivered from its own start on.
    const auto cut = static_cast<ptrdiff_t>(std::max(0.0, callLeadMs) * kRate / 1000.0);
    std::vector<float> callPart(r.call.begin() + cut, r.call.end());
    // A call spool that started earlier holds audio from before the microphone's start.
    if (callLeadMs < 0)
        callPart.insert(callPart.begin(), size_t(-callLeadMs * kRate / 1000.0), 0.3f);
    const Take call = spooledTake(dir.path(), "call", callPart, micStart + callLeadMs);
    const Take mic = spooledTake(dir.path(), "mic", mixed(r), micStart);

    EchoRemoval removal;
    const Take out = removal.remove(mic, call);

    EXPECT_TRUE(out.echoCancelled);
    EXPECT_EQ(out.spool.path(), mic.spool.path());
    ASSERT_EQ(out.sampleCount(), mic.sampleCount());
    const auto info = readSpoolInfo(out.spool);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->header.echoCancelled);
    EXPECT_EQ(info->header.startMs, micStart);
    const std::vector<float> samples = out.readSamples();
    const Levels measured = levels(samples);
    EXPECT_EQ(out.levels.loud, measured.loud);
    EXPECT_EQ(out.levels.quiet, measured.quiet);

    const Outcome o = measure(r, samples, Far::Comb);
    EXPECT_GE(o.erleDb, 25.0);
    EXPECT_NEAR(o.localBothTalkDb, 0.0, 1.0);
    EXPECT_NEAR(o.localAloneDb, 0.0, 1.0);
    // Learnt from the samples ahead, the segment's first seconds lose their echo too, where
    // the call's samples reach.
    EXPECT_GE(measure(r, samples, Far::Comb, 1.0).erleDb, 25.0);
}

INSTANTIATE_TEST_SUITE_P(CallStart, EchoRemovalAlignment, ::testing::Values(0.0, 700.0, -1500.0),
                         [](const auto& p) {
                             return p.param == 0.0 ? std::string("Together")
                                    : p.param > 0  ? std::string("CallLater")
                                                   : std::string("CallEarlier");
                         });

// A cut without call audio, or a spool cancelled already (recovered twice), changed after all.
TEST(EchoRemoval, LeavesTheMicrophoneAloneWithoutCallAudioOrWhenDone) {
    ScratchDir dir;
    const Room r = room(2.0, Local::Steady);
    const Take mic = spooledTake(dir.path(), "mic", mixed(r), 5000.0);
    const std::vector<float> before = mic.readSamples();
    EchoRemoval removal;

    const Take noCall = removal.remove(mic, Take{});
    EXPECT_FALSE(noCall.echoCancelled);
    EXPECT_EQ(noCall.readSamples(), before);
    const Take silence =
        spooledTake(dir.path(), "call", std::vector<float>(r.call.size(), 0.0f), 5000.0);
    EXPECT_FALSE(removal.remove(mic, silence).echoCancelled);
    std::filesystem::remove(silence.spool.path());

    const Take call = spooledTake(dir.path(), "call", r.call, 5000.0);
    Take done = mic;
    done.echoCancelled = true;
    EXPECT_EQ(removal.remove(done, call).readSamples(), before);
}

// One cut of a call through a room, with a local voice that says a few words, heard by a
// microphone `micDb` below full level over a noise floor; the call talks `farDuty` of the time.
struct GainCut {
    std::vector<float> call;
    std::vector<float> mic;
    std::vector<float> words;  // the local voice's own samples as the microphone hears them
};

GainCut gainCut(double farDuty, double micDb, double wordsFrom, double wordsSeconds) {
    const size_t n = 20 * kRate;
    GainCut c{std::vector<float>(n), std::vector<float>(n), {}};
    std::vector<float> local(n);
    std::mt19937 rng(1);
    double envelope = 0.0;
    bool on = false;
    int left = 0;
    for (size_t i = 0; i < n; ++i) {
        if (left-- <= 0) {
            on = !on;
            const int length = std::uniform_int_distribution<int>(3600, 14400)(rng);
            left = int(2.0 * length * (on ? farDuty : 1.0 - farDuty));
        }
        envelope += ((on ? 1.0 : 0.0) - envelope) * 0.002;
        double v = 0.0;
        for (size_t k = 0; k < kCallHz.size(); ++k)
            v += std::sin(2.0 * std::numbers::pi * kCallHz[k] * double(i) / kRate + double(k));
        c.call[i] = float(envelope * 0.05 * v);
        const double t = double(i) / kRate;
        if (t >= wordsFrom && t < wordsFrom + wordsSeconds) {
            local[i] = float(0.1 * std::sin(2.0 * std::numbers::pi * kLocalHz * t) *
                             (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 4.0 * t)));
        }
    }
    std::vector<float> h = testing::roomImpulse(double(kRate), 60.0, 0.3, 3);
    double energy = 0.0;
    for (float v : h)
        energy += double(v) * v;
    for (float& v : h)
        v = float(v * std::pow(10.0, -10.0 / 20.0) / std::sqrt(energy));
    const std::vector<float> echo = testing::convolved(c.call, h);
    std::normal_distribution<double> noise(0.0, 0.0005);
    const double scale = std::pow(10.0, -micDb / 20.0);
    for (size_t i = 0; i < n; ++i) {
        c.mic[i] = float(scale * (echo[i] + local[i] + noise(rng)));
        if (local[i] != 0.0f) c.words.push_back(float(scale * local[i]));
    }
    return c;
}

// The same cut recorded without and with the echo taken out, through the cut's own gain
// decision: with cancelling, a speaker who says only a word over a call that talks on was lifted
// far above the gain without it (21 dB here), a quiet speaker a little above it, and a word
// among the echo's windows was measured as the silence around it. Residue alone is not lifted,
// though the microphone as heard would be.
TEST(EchoRemoval, TheGainIsTheSpeakersOwnAndNeverAboveTheGainWithoutCancelling) {
    const struct {
        const char* name;
        double farDuty;
        double micDb;
        double wordsSeconds;
        bool own;  // the speaker's own level sets the gain (else the heard microphone's)
    } cases[] = {
        {"echo alone, a quiet microphone", 0.5, 16.0, 0.0, false},
        {"a word, a quiet microphone", 0.5, 16.0, 1.0, true},
        {"a word over a call that talks on", 0.9, 16.0, 3.0, false},
        {"a chatty speaker, a very quiet microphone", 0.5, 30.0, 10.0, false},
    };
    ScratchDir scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GainCut cut = gainCut(c.farDuty, c.micDb, 8.0, c.wordsSeconds);
        const fs::path cutDir = scratch.path() / c.name;
        for (const char* sub : {"heard", "cancelled"})
            fs::create_directories(cutDir / sub);
        const Take call = spooledTake(cutDir, "call", cut.call, 5000.0);
        const Take mic = spooledTake(cutDir, "mic", cut.mic, 5000.0);
        // Without cancelling first: the removal replaces the microphone's spool.
        const double heardDb =
            dbfs(encodeTake("mic", Directory::open(cutDir / "heard"), mic, true).gain);
        EchoRemoval removal;
        const Take out = removal.remove(mic, call);
        ASSERT_TRUE(out.echoCancelled);
        const float cancelledGain =
            encodeTake("mic", Directory::open(cutDir / "cancelled"), out, true).gain;
        const double cancelledDb = dbfs(cancelledGain);
        std::printf("%s: gain %.1f dB without cancelling, %.1f dB with\n", c.name, heardDb,
                    cancelledDb);
        // A recovery of the replaced spool has only the cancelled samples, whose own levels
        // would lift the residue in the speaker's pauses: it takes the live cut's gain from the
        // header, and one from a recorder that kept none leaves the samples as they are.
        fs::create_directories(cutDir / "recovered");
        std::optional<Take> recovered = takeFromSpool(out.spool);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(encodeTake("mic", Directory::open(cutDir / "recovered"), *recovered, true).gain,
                  cancelledGain);
        SpoolHeader old = readSpoolInfo(out.spool)->header;
        old.gain.reset();
        unsigned char bytes[SPOOL_HEADER_BYTES];
        encodeSpoolHeader(old, bytes);
        {
            std::fstream f(out.spool.path(), std::ios::in | std::ios::out | std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
        }
        recovered = takeFromSpool(out.spool);
        ASSERT_TRUE(recovered);
        fs::remove(cutDir / "recovered" / segmentFileName("mic", out.index));
        EXPECT_EQ(encodeTake("mic", Directory::open(cutDir / "recovered"), *recovered, true).gain,
                  1.0f);
        EXPECT_LE(cancelledDb, heardDb + 1.0);
        if (c.wordsSeconds == 0.0) {
            EXPECT_EQ(cancelledDb, 0.0);
        } else if (c.own) {
            const double ownDb =
                dbfs(std::min(TARGET_SPEECH_RMS / levels(cut.words).loud, MAX_GAIN));
            EXPECT_NEAR(cancelledDb, ownDb, 1.0);
        } else {
            EXPECT_NEAR(cancelledDb, heardDb, 1e-6);
        }
    }
}

// Cuts that end within a block: the canceller carries the rest on to the next cut, so the
// reference keeps its place; a seam would shift the echo path at every cut and let the echo
// back in after it. The two streams' last buffers before a cut end at different times. When
// the call's ends later than the microphone's (by 0 to 60 ms here), its samples past the
// microphone's end are the next segment's reference, which would otherwise start with a hole
// while the echo of those samples is heard. When it ends earlier (by 30 to 150 ms: the
// microphone taken a moment after the call, on a loaded machine), the microphone's last samples
// hear the echo of call samples that only the next cut brings, and a canceller that skipped
// those left the echo in after every cut.
TEST(EchoRemoval, CutsThatEndWithinABlockLeaveNoSeam) {
    const struct {
        const char* name;
        std::vector<int64_t> callLaterMs;  // at each cut, how much later the call's falls
    } cases[] = {{"call cut later", {0, 30, 60, 45, 0}},
                 {"call cut earlier", {0, -30, -60, -45, 0}},
                 {"both", {0, -60, 40, -20, 0}}};
    const Room r = room(24.0, Local::Talks);
    const std::vector<float> heard = mixed(r);
    // Cut points at no multiple of the block.
    const std::vector<size_t> cuts = {0, 7 * kRate + 77, 9 * kRate + 1001, 17 * kRate + 5,
                                      heard.size()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        EchoRemoval removal;
        std::vector<float> out;
        const double startMs = 5000.0;
        const auto callCut = [&](size_t k) {
            return static_cast<ptrdiff_t>(cuts[k]) +
                   static_cast<ptrdiff_t>(c.callLaterMs[k] * int64_t(kRate) / 1000);
        };
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            const auto from = static_cast<ptrdiff_t>(cuts[k]);
            const auto to = static_cast<ptrdiff_t>(cuts[k + 1]);
            const auto ms = [&](ptrdiff_t at) { return startMs + 1000.0 * double(at) / kRate; };
            const fs::path cutDir = dir.path() / std::to_string(k);
            fs::create_directories(cutDir);
            const Take call = spooledTake(
                cutDir, "call",
                std::vector<float>(r.call.begin() + callCut(k), r.call.begin() + callCut(k + 1)),
                ms(callCut(k)));
            const Take mic =
                spooledTake(cutDir, "mic",
                            std::vector<float>(heard.begin() + from, heard.begin() + to), ms(from));
            const std::vector<float> part = removal.remove(mic, call).readSamples();
            ASSERT_EQ(part.size(), cuts[k + 1] - cuts[k]);
            out.insert(out.end(), part.begin(), part.end());
        }
        const Outcome o = measure(r, out, Far::Comb);
        EXPECT_GE(o.erleDb, 25.0);
        EXPECT_NEAR(o.localBothTalkDb, 0.0, 1.0);
        EXPECT_NEAR(o.localAloneDb, 0.0, 1.0);
    }
}

// A cut in which the call is silent (it paused just before the stop) still holds the echo of
// what it played before the cut: passing it as heard lets that tail through.
TEST(EchoRemoval, ACutWhereTheCallFellSilentLosesTheEchoOfWhatItPlayedBefore) {
    ScratchDir dir;
    const Room r = room(12.0, Local::Silent, Far::Noise);
    const std::vector<float> heard = mixed(r);
    // The second cut ends before any echo of its own (silent) call samples could arrive.
    const size_t cut = 11 * kRate + kRate * 9 / 10;
    const size_t end = cut + kRate * 80 / 1000;
    EchoRemoval removal;
    for (const bool second : {false, true}) {
        const size_t from = second ? cut : 0;
        const size_t to = second ? end : cut;
        const fs::path cutDir = dir.path() / (second ? "second" : "first");
        fs::create_directories(cutDir);
        const double ms = 5000.0 + 1000.0 * double(from) / kRate;
        const std::vector<float> callSamples =
            second ? std::vector<float>(to - from, 0.0f)
                   : std::vector<float>(r.call.begin() + long(from), r.call.begin() + long(to));
        const Take call = spooledTake(cutDir, "call", callSamples, ms);
        const std::vector<float> micSamples(heard.begin() + long(from), heard.begin() + long(to));
        const Take out = removal.remove(spooledTake(cutDir, "mic", micSamples, ms), call);
        if (!second) continue;
        EXPECT_TRUE(out.echoCancelled);
        const std::vector<float> left = out.readSamples();
        ASSERT_EQ(left.size(), micSamples.size());
        EXPECT_LT(20.0 * std::log10(rms(left) / rms(micSamples)), -20.0);
    }
}

// A broadband call (every bin carries echo, the local tone's included), and rooms at both ends
// of the range a laptop gives: close and loud, far and faint; and a call of steady tones whose
// echo reaches a microphone set low, far below the call's own level, where its tones must still
// be learnt as echo, not taken for the room's.
TEST(EchoCanceller, RemovesTheEchoOfEveryRoomAndKeepsTheLocalSpeaker) {
    const struct {
        Far far;
        EchoPath path;
    } cases[] = {
        {Far::Noise, {}},           {Far::Comb, {30.0, 6.0}},    {Far::Noise, {30.0, 6.0}},
        {Far::Comb, {120.0, 15.0}}, {Far::Noise, {120.0, 15.0}}, {Far::Comb, {80.0, 28.0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.path.delayMs) + " ms, " + std::to_string(c.path.lossDb) +
                     " dB, " + (c.far == Far::Comb ? "comb" : "noise"));
        const Room r = room(24.0, Local::Talks, c.far, c.path);
        const Outcome o = measure(r, cancelled(r), c.far);
        EXPECT_GE(o.erleDb, 25.0);
        EXPECT_NEAR(o.localBothTalkDb, 0.0, 1.0);
        EXPECT_NEAR(o.localAloneDb, 0.0, 1.0);
    }
}

// A microphone that hears none of the call teaches the copies that learn ahead nothing, however
// often they try: after a few tries in vain each one more waits twice as long as the one before
// (at most eight times the samples ahead), so such a call costs little more than one whose
// echo was learnt.
TEST(EchoCanceller, LearnsAheadLessOftenWhereNoEchoCanBeLearnt) {
    Room r = room(60.0, Local::Silent, Far::Noise);
    std::fill(r.echo.begin(), r.echo.end(), 0.0f);
    // The room's own noise, no echo.
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 0.003);
    std::vector<float> heard(r.call.size());
    for (float& v : heard)
        v = float(noise(rng));
    EchoCanceller canceller;
    const size_t second = kRate;
    const size_t ahead = 5 * second;
    size_t tries = 0;
    std::vector<float> out(second);
    for (size_t at = 0; at + ahead <= heard.size(); at += second) {
        if (canceller.unsure()) {
            ++tries;
            EXPECT_FALSE(
                canceller.learnAhead({r.call.data() + at, ahead}, {heard.data() + at, ahead}));
        }
        std::copy_n(heard.begin() + static_cast<ptrdiff_t>(at), second, out.begin());
        canceller.process({r.call.data() + at, second}, out);
    }
    // At 0, 5, 10, 15, 25 and 45 s; every five seconds, eleven times, without the doubling.
    EXPECT_LE(tries, 6u);
    EXPECT_GE(tries, 4u);
}

// A local speaker who never pauses leaves nothing to learn from: the microphone must come out
// no worse, never with their voice learnt.
TEST(EchoCanceller, LeavesALocalSpeakerWhoNeverPausesAlone) {
    for (Far far : {Far::Comb, Far::Noise}) {
        const Room r = room(16.0, Local::Steady, far);
        const Outcome o = measure(r, cancelled(r), far);
        EXPECT_GE(o.erleDb, -0.5);
        EXPECT_NEAR(o.localBothTalkDb, 0.0, 1.0);
        EXPECT_NEAR(o.localAloneDb, 0.0, 1.0);
    }
}

// What the filter must learn through without touching the local speaker: an echo louder than
// the call (a boosted microphone), a laptop moved halfway, whose kept filter must be learnt
// again, and samples clipped at the microphone, which must teach it nothing.
TEST(EchoCanceller, LearnsThroughLoudEchoAMovedLaptopAndClippingAndKeepsTheLocalSpeaker) {
    enum class Change { LoudEcho, Moved, Clipped };
    const struct {
        const char* name;
        Change change;
        double minErleDb;  // from `fromSeconds` on
        double fromSeconds;
    } cases[] = {{"echo 3 dB over the call", Change::LoudEcho, 25.0, 8.0},
                 {"laptop moved at 12 s", Change::Moved, 15.0, 20.0},
                 {"microphone clipped", Change::Clipped, 20.0, 8.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double seconds = c.change == Change::Moved ? 32.0 : 24.0;
        EchoPath path;
        if (c.change == Change::LoudEcho) path.lossDb = -3.0;
        Room r = room(seconds, Local::Talks, Far::Comb, path);
        if (c.change == Change::Moved) {
            moveLaptop(r, room(seconds, Local::Talks, Far::Comb, {130.0, 7.0}), 12.0);
        } else if (c.change == Change::Clipped) {
            // The local speaker and the echo together overdrive the microphone now and then.
            for (float& v : r.local)
                v *= 3.9f;
        }
        const std::vector<float> out = cancelled(r, c.change == Change::Clipped);
        const Outcome o = measure(r, out, Far::Comb, c.fromSeconds);
        EXPECT_GE(o.erleDb, c.minErleDb);
        EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
        EXPECT_NEAR(o.localAloneDb, 0.0, 0.5);
    }
}

// The session's echo test offline, at timings it meets by chance: where the far end's words
// fall when recording starts, how late the room's echo comes, when the local speaker (3 dB
// over the call, a little over the echo the detector expects before the filter has learnt)
// starts. At one of them a filter that learnt the local speaker in its first second stopped
// expecting echo, its detector then gave every block to the local speaker, and it never
// learnt again.
TEST(EchoCanceller, LearnsTheSessionsEchoWhateverTheTiming) {
    const struct {
        int64_t farFrom;  // the far end's sample at the recording's start
        double delayMs;
        int64_t talkFrom;  // the local speaker's start, in samples
    } cases[] = {{87811744, 97.7, 7359}, {72032449, 119.9, 22544}, {14675589, 120.0, 7499}};
    constexpr int64_t rate = kRate;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.farFrom) + ", " + std::to_string(c.delayMs) + " ms, " +
                     std::to_string(c.talkFrom));
        testing::RoomEcho echoOf(rate, c.delayMs, 10.0);
        const size_t n = 30 * kRate;
        Room r{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
        for (size_t i = 0; i < n; ++i) {
            const int64_t at = c.farFrom + int64_t(i);
            r.call[i] = float(testing::speechSample(at, rate));
            r.echo[i] = float(echoOf.next(at));
            if (int64_t(i) >= c.talkFrom && testing::localTalking(int64_t(i) - c.talkFrom, rate))
                r.local[i] =
                    float(0.25 * std::sin(2.0 * std::numbers::pi * kLocalHz * double(i) / kRate));
        }
        const std::vector<float> out = cancelled(r);
        // Everything but the local tone is echo here.
        double echo = 0.0, left = 0.0;
        for (size_t i = 15 * kRate; i < n; ++i) {
            echo += double(r.echo[i]) * r.echo[i];
            left += double(out[i] - r.local[i]) * (out[i] - r.local[i]);
        }
        EXPECT_GE(10.0 * std::log10(echo / left), 15.0);
        const Outcome o = measure(r, out, Far::Comb, 15.0);
        EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
        EXPECT_NEAR(o.localAloneDb, 0.0, 0.5);
    }
}

// Learning ahead of each second while the echo is not known, as the cut does: the first
// seconds lose their echo as well as the rest, and so do those from the moment the filter knows
// the laptop moved (the local speaker talks over most of the seconds after it, so that takes a
// few), with the local speaker untouched.
TEST(EchoCanceller, LearnsAheadSoTheFirstSecondsAndThoseAfterAMoveLoseTheirEcho) {
    const double seconds = 30.0;
    Room r = room(seconds, Local::Talks, Far::Noise);
    moveLaptop(r, room(seconds, Local::Talks, Far::Noise, {130.0, 7.0}), 15.0);
    const std::vector<float> out = cancelledAhead(r);
    for (const auto& range : {std::pair{0.0, 15.0}, std::pair{20.0, seconds}}) {
        const double from = range.first;
        const double to = range.second;
        SCOPED_TRACE(std::to_string(from) + " s on");
        const Outcome o = measure(between(r, from, to), between(out, from, to), Far::Noise, 0.0);
        EXPECT_GE(o.erleDb, 20.0);
        EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
        EXPECT_NEAR(o.localAloneDb, 0.0, 0.5);
    }
}

// Echoes later than the filter's first span (Bluetooth and network sinks) are found before the
// filter has learnt and the span is placed over them; without that they are never learnt. A
// laptop moved to a sink of another delay is found again.
TEST(EchoCanceller, FindsLateEchoesAndAMoveToAnotherDelay) {
    for (const double delayMs : {300.0, 520.0, 900.0}) {
        SCOPED_TRACE(std::to_string(delayMs) + " ms");
        Room r = room(24.0, Local::Talks, Far::Noise, {delayMs, 10.0});
        const Outcome o = measure(r, cancelledAhead(r), Far::Noise, 5.0);
        EXPECT_GE(o.erleDb, 25.0);
        EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
        EXPECT_NEAR(o.localAloneDb, 0.0, 0.5);
    }
    const double seconds = 36.0;
    Room r = room(seconds, Local::Talks, Far::Noise, {80.0, 10.0});
    moveLaptop(r, room(seconds, Local::Talks, Far::Noise, {450.0, 8.0}), 16.0);
    const std::vector<float> out = cancelledAhead(r);
    const Outcome o =
        measure(between(r, 24.0, seconds), between(out, 24.0, seconds), Far::Noise, 0.0);
    EXPECT_GE(o.erleDb, 20.0);
    EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
}

// A reverberant room whose tail goes on past the filter's first span (165 ms before the echo,
// RT60 0.6 s): the span grows to take it in, where one of a fixed length leaves it.
TEST(EchoCanceller, LearnsTheTailOfAReverberantRoom) {
    Room r = room(30.0, Local::Talks, Far::Noise);
    r.echo = testing::convolved(r.call, testing::roomImpulse(double(kRate), 165.0, 0.6, 3));
    for (float& v : r.echo)
        v *= 0.3f;
    const Outcome o = measure(r, cancelledAhead(r), Far::Noise, 8.0);
    // A span of the first length leaves about 25 dB.
    EXPECT_GE(o.erleDb, 35.0);
    EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
    EXPECT_NEAR(o.localAloneDb, 0.0, 0.5);
}

// The second in which the filter finds that the laptop moved (the path now 70 ms shorter) is
// done again with the new path learnt from the seconds ahead, so the echo goes from the start
// of that second on; done once, the filter would start learning only a second later.
TEST(EchoCanceller, TheSecondWhereTheLaptopMovedLosesItsEcho) {
    const double seconds = 24.0;
    const double movedAt = 12.3;
    Room r = room(seconds, Local::Silent, Far::Comb);
    moveLaptop(r, room(seconds, Local::Silent, Far::Comb, {10.0, 10.0}), movedAt);
    const std::vector<float> out = cancelledAhead(r);
    // Done once: 3.5 dB.
    EXPECT_GE(measure(between(r, 12.0, 16.0), between(out, 12.0, 16.0), Far::Comb, 0.0).erleDb,
              12.0);
}

// The laptop moves while both talk, and the filter finds out only when the call is heard alone
// again: the seconds of both talking since then are done again with the new path, and keep the
// local speaker's voice (one as loud as the echo, rising and falling as words do). Done only
// from the second that found the move, they keep their echo (-1.8 dB).
TEST(EchoCanceller, TheSecondsBothTalkedSinceTheLaptopMovedLoseTheirEcho) {
    const double seconds = 24.0;
    const double movedAt = 13.1;  // the local speaker talks from 13 to 15 s
    Room r = room(seconds, Local::Talks, Far::Comb);
    for (size_t i = 0; i < r.local.size(); ++i) {
        const double t = double(i) / kRate;
        r.local[i] *= float(0.3 * (0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 3.7 * t)));
    }
    moveLaptop(r, room(seconds, Local::Talks, Far::Comb, {130.0, 7.0}), movedAt);
    const std::vector<float> out = cancelledAhead(r);
    const Outcome o = measure(between(r, 13.0, 15.0), between(out, 13.0, 15.0), Far::Comb, 0.0);
    EXPECT_GE(o.erleDb, 15.0);
    EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
}

// A laptop moved to a louder, closer path while the local speaker talks: the detector takes the
// new echo for the local speaker for a while, but no block comes out much louder than heard.
TEST(EchoCanceller, AMovedLaptopsLouderEchoNeverComesOutLouderThanHeard) {
    for (Local localVoice : {Local::Silent, Local::Talks}) {
        SCOPED_TRACE(localVoice == Local::Silent ? "listening" : "talking");
        Room r = room(24.0, localVoice, Far::Noise);
        moveLaptop(r, room(24.0, localVoice, Far::Noise, {10.0, 4.0}), 12.0);
        const std::vector<float> heard = mixed(r);
        const std::vector<float> out = cancelledAhead(r);
        // Block by block of the canceller's.
        const size_t w = EchoTuning{}.filter.blockSamples;
        for (size_t at = 0; at + w <= out.size(); at += w) {
            const double before = rms(std::span<const float>(heard.data() + at, w));
            const double after = rms(std::span<const float>(out.data() + at, w));
            EXPECT_LE(after, std::sqrt(2.0) * before + 1e-9) << double(at) / kRate << " s";
        }
    }
}

// A loudspeaker driven into its limit rounds off the call's peaks, which no linear filter of
// the call can learn; the canceller finds how hard it is driven and learns the rest.
TEST(EchoCanceller, LearnsTheEchoOfALoudspeakerDrivenIntoItsLimit) {
    Room r = room(20.0, Local::Talks, Far::Noise);
    // What the loudspeaker played is the room's call; the call that reached it was louder at
    // its peaks: played = tanh(2 x) / 2.
    for (float& v : r.call)
        v = std::atanh(std::clamp(2.0f * v, -0.99f, 0.99f)) / 2.0f;
    const Outcome o = measure(r, cancelledAhead(r), Far::Noise, 1.0);
    // A linear filter alone leaves about 23 dB.
    EXPECT_GE(o.erleDb, 35.0);
    EXPECT_NEAR(o.localBothTalkDb, 0.0, 0.5);
    EXPECT_NEAR(o.localAloneDb, 0.0, 0.5);
}

void learnsTheEchoBesideAHum(float micGain) {
    Room r = room(24.0, Local::Silent, Far::Noise);
    for (float& v : r.echo)
        v *= micGain;
    double echoPower = 0.0;
    for (float v : r.echo)
        echoPower += double(v) * v / double(r.echo.size());
    // Mains hum and two harmonics, 5 dB over the echo.
    const double a = std::sqrt(2.0 * echoPower * std::pow(10.0, 0.5) / 1.45);
    for (size_t i = 0; i < r.local.size(); ++i) {
        const double t = double(i) / kRate;
        r.local[i] = float(a * (std::sin(2 * std::numbers::pi * 150 * t) +
                                0.6 * std::sin(2 * std::numbers::pi * 300 * t + 1.0) +
                                0.3 * std::sin(2 * std::numbers::pi * 450 * t + 2.0)));
    }
    const std::vector<float> out = cancelledAhead(r);
    // The hum is taken out by its known samples: what is left beside it is echo (all of it,
    // 0 dB, without setting the hum apart). The seconds ahead show the hum before the call
    // first pauses, so the first seconds lose their echo too.
    const struct {
        double fromSeconds;
        double minErleDb;
    } ranges[] = {{1.0, 15.0}, {8.0, 17.0}};
    for (const auto& range : ranges) {
        SCOPED_TRACE(std::to_string(range.fromSeconds) + " s on");
        EXPECT_GE(measure(r, out, Far::Noise, range.fromSeconds).erleDb, range.minErleDb);
    }
}

// A steady hum in the room, louder than the echo, is no echo: the filter learns the echo
// around it, and the hum stays in the result as heard. Also from a microphone set 16 dB lower,
// whose hum lies far below the call's own level.
TEST(EchoCanceller, LearnsTheEchoBesideAHumLouderThanIt) {
    for (const float micDb : {0.0f, -16.0f}) {
        SCOPED_TRACE("microphone at " + std::to_string(micDb) + " dB");
        learnsTheEchoBesideAHum(std::pow(10.0f, micDb / 20.0f));
    }
}

// A block that is not a number passes as heard and costs what was learnt, not the blocks after.
TEST(EchoCanceller, ABlockThatIsNotANumberPassesAndTheRestStaysClean) {
    const Room r = room(12.0, Local::Silent, Far::Noise);
    EchoCanceller canceller;
    std::vector<float> out = mixed(r);
    const size_t n = canceller.frameSamples();
    const size_t bad = 10 * kRate / n;
    for (size_t b = 0; (b + 1) * n <= out.size(); ++b) {
        std::span<float> near(out.data() + b * n, n);
        if (b == bad) near[7] = std::numeric_limits<float>::quiet_NaN();
        canceller.process(std::span<const float>(r.call.data() + b * n, n), near);
        if (b == bad) {
            EXPECT_TRUE(std::isnan(near[7]));
            EXPECT_EQ(near[8], r.echo[b * n + 8]);
        } else {
            EXPECT_TRUE(
                std::all_of(near.begin(), near.end(), [](float v) { return std::isfinite(v); }));
        }
    }
}

// The microphone's floor: a steady hum and noise are in it, a speaker's words (which pause) are
// not, a block that is not a number changes nothing, and a floor that rises is followed within
// seconds while one that falls is followed within a quarter second.
TEST(StationaryFloor, HoldsWhatIsAlwaysThereAndNotTheWords) {
    StationaryFloor floor(3);
    std::mt19937 rng(5);
    std::exponential_distribution<float> noise(1.0f);
    double hum = 1.0;
    const auto feed = [&](size_t blocks) {
        for (size_t b = 0; b < blocks; ++b) {
            // Words: 40 blocks loud, 20 of pause.
            const float words = b % 60 < 40 ? 100.0f : 0.01f;
            floor.add(std::vector<float>{float(hum), words, noise(rng)});
        }
    };
    feed(5);
    EXPECT_EQ(floor.total(), 0.0);  // too few blocks to tell
    feed(200);
    const std::vector<float> before(floor.floor().begin(), floor.floor().end());
    EXPECT_GE(before[0], 1.0f);
    EXPECT_LE(before[0], 2.5f);
    EXPECT_LT(before[1], 1.0f);
    EXPECT_GT(before[2], 0.2f);
    EXPECT_LT(before[2], 3.0f);
    floor.add(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1.0f, 1.0f});
    EXPECT_EQ(floor.floor()[0], before[0]);
    hum = 10.0;
    feed(300);
    EXPECT_GE(floor.floor()[0], 10.0f);
    hum = 0.5;
    feed(12);
    EXPECT_LE(floor.floor()[0], 2.5f * 0.5f * 1.5f);
}

// A call that plays a steady tone and a microphone that hears only another steady tone, as a
// test session plays them: the call's window leaks a trace into every bin, and a filter whose
// step is measured by each bin's own far power could take the local tone for the echo of that
// trace. The microphone must come out as heard, from its first second on.
TEST(EchoRemoval, ASteadyLocalToneBesideACallToneItDoesNotHearStaysAsHeard) {
    const size_t n = 30 * kRate;
    std::vector<float> far(n);
    std::vector<float> near(n);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1e-5);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        far[i] = float(0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
        near[i] = float(0.25 * std::sin(2.0 * std::numbers::pi * kLocalHz * t) + noise(rng));
    }
    LookAheadCanceller canceller;
    std::vector<float> out;
    std::vector<char> echoOnly;
    const size_t step = canceller.stepSamples();
    for (size_t at = 0; at < n; at += step) {
        const size_t ahead = std::min(canceller.aheadSamples(), n - at);
        canceller.push(std::span<const float>(far.data() + at, ahead),
                       std::span<const float>(near.data() + at, ahead), std::min(step, ahead));
        canceller.pull(out, echoOnly, at + step >= n);
    }
    ASSERT_EQ(out.size(), n);
    // The worst second of what the canceller added or took away.
    double worstDb = -200.0;
    for (size_t from = 0; from + kRate <= n; from += kRate) {
        double diff = 0.0;
        for (size_t i = from; i < from + kRate; ++i)
            diff += double(out[i] - near[i]) * double(out[i] - near[i]);
        worstDb = std::max(worstDb, 10.0 * std::log10(diff / kRate + 1e-30));
    }
    EXPECT_LT(worstDb, -70.0);
}

}  // namespace
}  // namespace tern
