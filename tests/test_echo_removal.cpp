// The call's echo taken out of a microphone segment with the real canceller, on a synthetic
// room: the call's bursts come back delayed, attenuated and filtered beside a local tone.
#include "stream/echo_removal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "audio_test_util.h"
#include "base/constants.h"
#include "scratch_dir.h"
#include "stream/levels.h"
#include "stream/spool.h"

namespace tern {
namespace {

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

// `seconds` of call and local voice; the echo is 80 ms late, 10 dB down, with two reflections
// and a low-pass.
Room room(double seconds, bool localTalks) {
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
        for (size_t k = 0; k < kCallHz.size(); ++k)
            v += std::sin(2.0 * std::numbers::pi * kCallHz[k] * double(i) / kRate + double(k));
        r.call[i] = float(envelope * 0.05 * v);
        if (localTalks)
            r.local[i] =
                float(0.25 * std::sin(2.0 * std::numbers::pi * kLocalHz * double(i) / kRate));
    }
    const size_t delay = kRate * 80 / 1000;
    const double gain = std::pow(10.0, -10.0 / 20.0);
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

// A reference misaligned by the start times (or read backwards) leaves the echo in; a
// canceller that eats the local speaker when the call is quiet, or a result whose levels,
// length or spool marking do not match its samples.
class EchoRemovalAlignment : public ::testing::TestWithParam<double> {};

TEST_P(EchoRemovalAlignment, TakesTheEchoOutAndKeepsTheLocalSpeaker) {
    ScratchDir dir;
    const double callLeadMs = GetParam();  // how much later the call's spool starts
    const Room r = room(24.0, true);
    const double micStart = 100000.0;
    // The call's spool holds only what the tap delivered from its own start on.
    const auto cut = static_cast<ptrdiff_t>(std::max(0.0, callLeadMs) * kRate / 1000.0);
    std::vector<float> callPart(r.call.begin() + cut, r.call.end());
    // A call spool that started earlier holds audio from before the microphone's start.
    if (callLeadMs < 0)
        callPart.insert(callPart.begin(), size_t(-callLeadMs * kRate / 1000.0), 0.3f);
    const Take call = spooledTake(dir.path(), "call", callPart, micStart + callLeadMs);
    const Take mic = spooledTake(dir.path(), "mic", mixed(r), micStart);

    auto canceller = makeStreamEchoCanceller();
    const Take out = removeEcho(mic, call, *canceller);

    EXPECT_TRUE(out.echoCancelled);
    EXPECT_EQ(out.spool, mic.spool);
    ASSERT_EQ(out.sampleCount(), mic.sampleCount());
    const auto info = readSpoolInfo(out.spool);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->header.echoCancelled);
    EXPECT_EQ(info->header.startMs, micStart);
    const std::vector<float> samples = out.readSamples();
    const Levels measured = levels(samples);
    EXPECT_EQ(out.levels.loud, measured.loud);
    EXPECT_EQ(out.levels.quiet, measured.quiet);

    // After 8 s to converge, in 100 ms windows: the call's band with and without, and the local
    // tone where no echo reaches the microphone.
    const std::vector<float> heard = mixed(r);
    double echoBefore = 0.0, echoAfter = 0.0, localBefore = 0.0, localAfter = 0.0;
    const size_t w = kRate / 10;
    for (size_t at = 8 * kRate; at + w <= samples.size(); at += w) {
        std::span<const float> before(heard.data() + at, w), after(samples.data() + at, w);
        echoBefore += callPower(before);
        echoAfter += callPower(after);
        if (rms(std::span<const float>(r.echo.data() + at, w)) < 1e-4f) {
            localBefore += tonePower(before, kLocalHz);
            localAfter += tonePower(after, kLocalHz);
        }
    }
    ASSERT_GT(localBefore, 0.0);
    EXPECT_GE(10.0 * std::log10(echoBefore / echoAfter), 20.0);
    EXPECT_NEAR(10.0 * std::log10(localAfter / localBefore), 0.0, 3.0);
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
    const Room r = room(2.0, true);
    const Take mic = spooledTake(dir.path(), "mic", mixed(r), 5000.0);
    const std::vector<float> before = mic.readSamples();
    auto canceller = makeStreamEchoCanceller();

    const Take noCall = removeEcho(mic, Take{}, *canceller);
    EXPECT_FALSE(noCall.echoCancelled);
    EXPECT_EQ(noCall.readSamples(), before);
    const Take silence =
        spooledTake(dir.path(), "call", std::vector<float>(r.call.size(), 0.0f), 5000.0);
    EXPECT_FALSE(removeEcho(mic, silence, *canceller).echoCancelled);
    std::filesystem::remove(silence.spool);

    const Take call = spooledTake(dir.path(), "call", r.call, 5000.0);
    Take done = mic;
    done.echoCancelled = true;
    EXPECT_EQ(removeEcho(done, call, *canceller).readSamples(), before);
}

}  // namespace
}  // namespace tern
