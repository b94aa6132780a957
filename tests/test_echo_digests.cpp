// The canceller's output, bit for bit, on a fixed set of calls: a change meant to reshape the
// code and not what it does must leave every digest as it is. A change of behaviour records
// the new digests here in the same commit, and says why.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "echo/echo_canceller.h"
#include "echo/look_ahead_canceller.h"
#include "platform/audio_file.h"
#include "platform/fft.h"
#include "tests/room_impulse.h"
#include "tests/speech_echo.h"

namespace tern {
namespace {

constexpr size_t kRate = 24000;

// Noise shaped and gated like speech: the far end's words and pauses of speech_echo.h, a
// talker's spectrum (more below 1 kHz than above).
std::vector<float> talker(size_t n, unsigned seed, int64_t offset, double amplitude) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<float> out(n);
    double low = 0.0;
    for (size_t i = 0; i < n; ++i) {
        low = 0.85 * low + 0.15 * white(rng);
        const double envelope = testing::speechEnvelope(int64_t(i) + offset, kRate);
        out[i] = float(amplitude * envelope * (3.0 * low + 0.3 * white(rng)));
    }
    return out;
}

struct Call {
    std::vector<float> far;
    std::vector<float> mic;
};

struct Scene {
    const char* name;
    double delayMs;
    double rt60;
    double gain;                  // of the echo
    double movedAtSeconds = 0.0;  // the path changes to another room then, if not 0
    double driveLoudspeaker = 0.0;
    double humAmplitude = 0.0;
    bool localTalks = true;
    bool echoHeard = true;
};

Call build(const Scene& s, double seconds) {
    const auto n = static_cast<size_t>(seconds * kRate);
    Call c{talker(n, 1, 0, 0.05), {}};
    std::vector<float> played = c.far;
    if (s.driveLoudspeaker > 0.0) {
        for (float& v : played)
            v = float(std::tanh(s.driveLoudspeaker * v) / s.driveLoudspeaker);
    }
    std::vector<float> echo =
        testing::convolved(played, testing::roomImpulse(kRate, s.delayMs, s.rt60, 3));
    if (s.movedAtSeconds > 0.0) {
        const std::vector<float> moved = testing::convolved(
            played, testing::roomImpulse(kRate, s.delayMs + 40.0, s.rt60 * 1.5, 7));
        const auto at = static_cast<size_t>(s.movedAtSeconds * kRate);
        std::copy(moved.begin() + ptrdiff_t(at), moved.end(), echo.begin() + ptrdiff_t(at));
    }
    const std::vector<float> local = talker(n, 2, 5000, 0.04);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1e-4);
    c.mic.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        double v = noise(rng);
        if (s.echoHeard) v += s.gain * echo[i];
        // The local speaker listens first, then talks two seconds of every three.
        if (s.localTalks && t >= 8.0 && (i / kRate) % 3 != 0) v += local[i];
        if (s.humAmplitude > 0.0)
            v += s.humAmplitude * (std::sin(2.0 * std::numbers::pi * 150.0 * t) +
                                   0.5 * std::sin(2.0 * std::numbers::pi * 300.0 * t + 1.0));
        c.mic[i] = float(std::clamp(v, -1.0, 1.0));
    }
    return c;
}

std::string digest(const std::vector<float>& out, const std::vector<char>& echoOnly) {
    std::vector<uint8_t> bytes(out.size() * sizeof(float) + echoOnly.size());
    std::memcpy(bytes.data(), out.data(), out.size() * sizeof(float));
    std::memcpy(bytes.data() + out.size() * sizeof(float), echoOnly.data(), echoOnly.size());
    return sha256Base64(bytes);
}

// As the cut runs the canceller, cut after cut of `segmentSeconds`.
std::string aheadDigest(const Call& c, double segmentSeconds) {
    LookAheadCanceller canceller;
    std::vector<float> out;
    std::vector<char> echoOnly;
    const size_t step = canceller.stepSamples();
    const auto segment = static_cast<size_t>(segmentSeconds * kRate);
    for (size_t from = 0; from < c.mic.size(); from += segment) {
        const size_t end = std::min(from + segment, c.mic.size());
        for (size_t at = from; at < end; at += step) {
            const size_t ahead = std::min(canceller.aheadSamples(), end - at);
            canceller.push(std::span<const float>(c.far.data() + at, ahead),
                           std::span<const float>(c.mic.data() + at, ahead), std::min(step, ahead));
            canceller.pull(out, echoOnly, at + step >= end);
        }
    }
    return digest(out, echoOnly);
}

// The transform rounds alike on every processor, but its tables come from the C library's sine
// and cosine: the digests below hold where those round as they did when they were recorded.
std::string transformDigest() {
    auto fft = makeRealFft(1024);
    std::vector<float> time(1024);
    for (size_t i = 0; i < time.size(); ++i)
        time[i] = float(std::sin(0.37 * double(i)) + 0.25 * std::cos(1.91 * double(i)));
    std::vector<std::complex<float>> bins(513);
    fft->forward(time, bins);
    std::vector<float> back(1024);
    fft->inverse(bins, back);
    std::vector<uint8_t> bytes(back.size() * sizeof(float));
    std::memcpy(bytes.data(), back.data(), bytes.size());
    return sha256Base64(bytes);
}

constexpr const char* kTransform = "TPRy5xL7pqI32QMhzQGSGa4qqEoe9CHy4p6H/xcgVvg=";

struct Expected {
    Scene scene;
    double seconds;
    double segmentSeconds;
    const char* digest;
};

void PrintTo(const Expected& e, std::ostream* os) {
    *os << e.scene.name;
}

class EchoDigests : public ::testing::TestWithParam<Expected> {
  protected:
    void SetUp() override {
        if (transformDigest() != kTransform)
            GTEST_SKIP() << "the transform rounds otherwise with this C library: "
                         << transformDigest();
    }
};

TEST_P(EchoDigests, TheOutputIsBitForBitAsRecorded) {
    const Expected& e = GetParam();
    EXPECT_EQ(aheadDigest(build(e.scene, e.seconds), e.segmentSeconds), e.digest) << e.scene.name;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EchoDigests,
    ::testing::Values(
        Expected{
            {"room", 60.0, 0.3, 0.3}, 30.0, 30.0, "zk4YoztBL4FbavZxbN/hUYMLmZIscYpdRZX2MQMcj4Y="},
        Expected{
            {"cuts", 60.0, 0.3, 0.3}, 30.0, 7.3, "QHhZYgzO3EGp87CNB/eUyzkAH2euCOUFPtGsjbiMDkM="},
        Expected{
            {"late", 200.0, 0.5, 0.3}, 30.0, 30.0, "+CZ+yD/iG/NjfiH7UFvw9V+TSu1eOp4nZx4JY/NU+EQ="},
        Expected{{"moved", 60.0, 0.3, 0.3, 16.0},
                 30.0,
                 30.0,
                 "XQbDmeKp0C8HR8L3CJbNZxmweG3ndQpRT3kNsiK6ZPI="},
        Expected{{"clip", 60.0, 0.3, 0.5, 0.0, 4.0},
                 25.0,
                 25.0,
                 "2+zyDGPycBcwTh1aKwT1GUiB1CuzTSrUUEiwTik4WZg="},
        Expected{{"hum", 60.0, 0.3, 0.2, 0.0, 0.0, 0.03},
                 25.0,
                 25.0,
                 "vZEgbMvKAdtvP9NtDVDaRnVlWQ+ftV+TPMUiRVuynFA="},
        Expected{{"unheard", 60.0, 0.3, 0.3, 0.0, 0.0, 0.02, true, false},
                 20.0,
                 20.0,
                 "Mpv0Mb5O6US3DtQYbh+fw6387I+/pS9dHXxIeA5J1Bs="},
        Expected{{"alone", 100.0, 0.4, 0.6, 0.0, 0.0, 0.0, false},
                 20.0,
                 20.0,
                 "ksNtRkZVBUR/d6IhX4sCWqHNDvv13Vw/YgknoR3U4Lw="}),
    [](const auto& p) { return std::string(p.param.scene.name); });

// The canceller on its own, given samples in pieces that end within a block, a piece that is
// not a number and a clipped microphone.
TEST(EchoDigests, PiecesNotANumberAndClippingAreAsRecorded) {
    if (transformDigest() != kTransform) GTEST_SKIP() << "the transform rounds otherwise";
    Call c = build({"pieces", 60.0, 0.3, 0.8}, 20.0);
    for (size_t i = 5 * kRate; i < 5 * kRate + 300; ++i)
        c.mic[i] = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 12 * kRate; i < 13 * kRate; ++i)
        c.mic[i] = std::clamp(c.mic[i] * 8.0f, -1.0f, 1.0f);
    EchoCanceller canceller;
    std::vector<float> out = c.mic;
    std::vector<char> echoOnly(out.size());
    const size_t pieces[] = {333, 512, 1000, 17, 4096};
    for (size_t at = 0, k = 0; at < out.size(); ++k) {
        const size_t take = std::min(pieces[k % std::size(pieces)], out.size() - at);
        canceller.process(std::span<const float>(c.far.data() + at, take),
                          std::span<float>(out.data() + at, take),
                          std::span<char>(echoOnly.data() + at, take));
        at += take;
    }
    EXPECT_EQ(digest(out, echoOnly), "uWNaRr8h+ASVpi3dLCablqTzWCnx8oSKH4Avldvx3hk=");
}

// Catches a part of the canceller that an assignment leaves as it was, or shares with the one
// assigned from (the look-ahead writes each step's copy over one it let go): a canceller that
// learnt another room, assigned from one, goes on bit for bit as a copy of that one does.
TEST(EchoDigests, AnAssignedCancellerGoesOnAsACopyDoes) {
    const Call c = build({"assigned", 60.0, 0.3, 0.3}, 16.0);
    const Call elsewhere = build({"elsewhere", 250.0, 0.6, 0.5, 0.0, 3.0, 0.02}, 10.0);
    const size_t at = 9 * kRate;
    EchoCanceller original;
    std::vector<float> heard(c.mic.begin(), c.mic.begin() + ptrdiff_t(at));
    original.process(std::span<const float>(c.far.data(), at), heard);
    EchoCanceller assigned;
    heard = elsewhere.mic;
    assigned.process(elsewhere.far, heard);
    assigned = original;
    EchoCanceller copy(original);
    // Both go on, and the original moves on further than either, which neither may notice.
    std::vector<float> later(c.mic.begin() + ptrdiff_t(at), c.mic.end());
    original.process(std::span<const float>(c.far.data() + at, later.size()), later);
    std::vector<std::string> digests;
    for (EchoCanceller* canceller : {&assigned, &copy}) {
        std::vector<float> out(c.mic.begin() + ptrdiff_t(at), c.mic.end());
        std::vector<char> echoOnly(out.size());
        canceller->process(std::span<const float>(c.far.data() + at, out.size()), out, echoOnly);
        digests.push_back(digest(out, echoOnly));
    }
    EXPECT_EQ(digests[0], digests[1]);
}

}  // namespace
}  // namespace tern
