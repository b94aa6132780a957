// Echo cancellation on real speech in synthetic rooms: a corpus made at run time from the
// speech synthesiser's voices (and the sound card test's recorded voice, where installed), put
// through rooms built as impulse responses, with noise, a loudspeaker's soft clip, a path that
// changes halfway, a steady hum and an echo louder than the call. Ours beside speexdsp's MDF
// filter (the anchor) on the same signals in the same run. Prints figures; judges nothing.
//
// Measures, on 100 ms windows: ERLE is the echo's power over what is left of it (the output
// less the local voice, noise and hum, which both cancellers pass through), where only the far
// end talks; the near voice's level change is its projection on the output where both talk,
// and its SNR what the output holds beside it then (noise and hum excluded).
#include <spawn.h>
#include <speex/speex_echo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "echo/echo_canceller.h"
#include "echo/look_ahead_canceller.h"
#include "platform/audio_file.h"
#include "platform/fft.h"
#include "stream/levels.h"
#include "stream/segment_encoder.h"
#include "tests/room_impulse.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tern::bench::cpuSeconds;

constexpr size_t kRate = 24000;
constexpr double kSeconds = 110.0;
constexpr size_t kWindow = kRate / 10;
// The audio graph's own delay before the echo reaches the microphone stream.
constexpr double kGraphMs = 45.0;
constexpr double kFarDbfs = -22.0;
constexpr double kNearDbfs = -22.0;
constexpr double kNoiseBelowNear = 40.0;
// The delivered files' run: a laptop's quieter microphone, whose gain lifts the local speaker,
// and the recorder's cut.
constexpr double kQuietMicDb = 16.0;
constexpr size_t kSegment = 20 * kRate;

bool run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Any sound file as mono float samples at kRate, through the ffmpeg command line.
std::vector<float> decode(const fs::path& file, const fs::path& dir) {
    const fs::path raw = dir / "decoded.f32";
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-ac", "1", "-ar",
              std::to_string(kRate), "-f", "f32le", raw.string()})) {
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out(fs::file_size(raw) / sizeof(float));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 4));
    return out;
}

const char* const kSentences[] = {
    "The meeting starts at nine, so please send me the figures before then.",
    "I think the second option is cheaper, but it takes three more weeks to deliver.",
    "Could you repeat the last part? The line dropped for a moment.",
    "We moved the servers to the new building last Thursday, and nothing broke.",
    "Sales were up by seven percent in the north, and flat everywhere else.",
    "She said the report would be ready by Friday afternoon at the latest.",
    "Let us take five minutes and come back to the budget after that.",
    "The customer wants a fixed price, which leaves us with all the risk.",
    "If the shipment is late again, we should look for another supplier.",
    "My train was cancelled, so I am working from the kitchen table today.",
    "Please check the numbers on page twelve; they do not add up.",
    "Which version of the contract did legal approve in the end?",
    "The weather in the mountains was wonderful, sunny and very still.",
    "Thank you all for joining, and sorry for starting a little late.",
};

// Utterances of each voice in turn, at kRate; empty if the synthesiser fails.
std::vector<std::vector<float>> speak(const std::vector<std::string>& voices, size_t first,
                                      const fs::path& dir) {
    std::vector<std::vector<float>> out;
    const size_t count = std::size(kSentences);
    for (size_t i = 0; i < count; ++i) {
        const std::string& voice = voices[i % voices.size()];
        const fs::path wav = dir / "utterance.wav";
        if (!run({"espeak-ng", "-v", voice, "-s", "165", "-w", wav.string(),
                  kSentences[(first + i) % count]})) {
            return {};
        }
        out.push_back(decode(wav, dir));
    }
    return out;
}

// Utterances one after another with pauses of 0.3 to 0.9 s, repeating, for kSeconds.
std::vector<float> conversation(const std::vector<std::vector<float>>& utterances, unsigned seed) {
    const auto n = static_cast<size_t>(kSeconds * kRate);
    std::vector<float> out;
    out.reserve(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pause(0.3, 0.9);
    for (size_t u = 0; out.size() < n; ++u) {
        const std::vector<float>& v = utterances[u % utterances.size()];
        out.insert(out.end(), v.begin(), v.end());
        out.resize(out.size() + static_cast<size_t>(pause(rng) * kRate), 0.0f);
    }
    out.resize(n);
    return out;
}

// The RMS of the windows within 30 dB of the loudest: the level while talking.
double activeRms(const std::vector<float>& x) {
    std::vector<double> w;
    for (size_t at = 0; at + kWindow <= x.size(); at += kWindow) {
        double e = 0.0;
        for (size_t i = at; i < at + kWindow; ++i)
            e += double(x[i]) * x[i];
        w.push_back(e / kWindow);
    }
    const double top = *std::max_element(w.begin(), w.end());
    double sum = 0.0;
    size_t count = 0;
    for (double e : w) {
        if (e < top * 1e-3) continue;
        sum += e;
        ++count;
    }
    return std::sqrt(sum / double(std::max<size_t>(count, 1)));
}

void scaleTo(std::vector<float>& x, double dbfs) {
    const double gain = std::pow(10.0, dbfs / 20.0) / std::max(activeRms(x), 1e-12);
    for (float& v : x)
        v = float(v * gain);
}

// Gate with 20 ms ramps: on where `on(second)` holds.
template <typename On>
void gate(std::vector<float>& x, On on) {
    double g = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        g += ((on(double(i) / kRate) ? 1.0 : 0.0) - g) / (0.02 * kRate / 5.0);
        x[i] = float(x[i] * std::clamp(g, 0.0, 1.0));
    }
}

struct Room {
    double delayMs;  // before the graph's own delay
    double rt60;
    double lossDb;  // the echo's level below the call's; negative when louder
};

// A loudspeaker-to-microphone impulse response after the room's and the graph's delay; a
// longer reverberation spreads the early reflections too.
std::vector<float> impulse(const Room& room, unsigned seed) {
    return tern::testing::roomImpulse(double(kRate), room.delayMs + kGraphMs, room.rt60, seed,
                                      room.rt60 / 0.3);
}

// Pink noise (a sum of one-pole filtered white noise, 1/f within the speech band).
std::vector<float> pink(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    double b[6] = {};
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = white(rng);
        b[0] = 0.99886 * b[0] + w * 0.0555179;
        b[1] = 0.99332 * b[1] + w * 0.0750759;
        b[2] = 0.96900 * b[2] + w * 0.1538520;
        b[3] = 0.86650 * b[3] + w * 0.3104856;
        b[4] = 0.55000 * b[4] + w * 0.5329522;
        b[5] = -0.7616 * b[5] - w * 0.0168980;
        out[i] = float(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + w * 0.5362);
    }
    return out;
}

enum class Noise { Pink, Fan, Clicks };
enum class Clip { None, Soft, Hard, Asymmetric };
enum class Talk {
    Turns,   // the far end alone 5 s, both 3 s, the near end alone 2 s, every 10 s
    Chatty,  // the near end talks most of the time, over the far end too
};

struct Condition {
    const char* name = "";
    Room room{};
    std::optional<Room> after{};  // the laptop moves halfway
    Clip clip = Clip::None;
    std::optional<double> humDbfs{};
    double noiseDbfs = kNearDbfs - kNoiseBelowNear;
    Noise noise = Noise::Pink;
    Talk talk = Talk::Turns;
    bool echoHeard = true;         // false: the microphone hears no echo at all
    double micDb = 0.0;            // the microphone's level against the reference corpus's
    double silentCallSeconds = 0;  // the call plays nothing at first
};

// A fan: a hum of blade harmonics that wobbles a little, over low-passed noise.
std::vector<float> fan(size_t n, unsigned seed) {
    std::vector<float> out = pink(n, seed);
    double low = 0.0;
    for (size_t i = 0; i < n; ++i) {
        low = 0.97 * low + 0.03 * out[i];
        const double t = double(i) / kRate;
        const double wobble = 1.0 + 0.004 * std::sin(2 * std::numbers::pi * 0.3 * t);
        double blades = 0.0;
        for (int h = 1; h <= 4; ++h)
            blades += std::sin(2 * std::numbers::pi * 97.0 * h * wobble * t + h) / h;
        out[i] = float(4.0 * low + 0.3 * blades);
    }
    return out;
}

// Keyboard clicks: short decaying bursts, a few a second in bouts of typing.
std::vector<float> clicks(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    std::exponential_distribution<double> gap(8.0);
    std::vector<float> out(n, 0.0f);
    double t = 0.5;
    while (t < double(n) / kRate) {
        // Bouts of typing.
        if (std::fmod(t, 12.0) <= 7.0) {
            const auto at = static_cast<size_t>(t * kRate);
            for (size_t i = 0; i < 240 && at + i < n; ++i)
                out[at + i] += float(white(rng) * std::exp(-double(i) / 30.0));
        }
        t += gap(rng);
    }
    return out;
}

struct Signals {
    std::vector<float> far;    // the reference, as the call played it
    std::vector<float> echo;   // what the microphone hears of it
    std::vector<float> near;   // the local voice, clean
    std::vector<float> other;  // the local noise and hum
    std::vector<float> mic;    // all of it, as the microphone delivers it
};

// `variation` picks other rooms of the same kind (and, in main, another conversation).
Signals build(const Condition& c, const std::vector<float>& farSpeech,
              const std::vector<float>& nearSpeech, unsigned variation) {
    std::vector<float> far = farSpeech;
    if (c.silentCallSeconds > 0.0)
        std::fill_n(far.begin(), static_cast<size_t>(c.silentCallSeconds * kRate), 0.0f);
    Signals s{far, {}, nearSpeech, {}, {}};
    switch (c.noise) {
        case Noise::Pink:
            s.other = pink(far.size(), 11);
            break;
        case Noise::Fan:
            s.other = fan(far.size(), 12);
            break;
        case Noise::Clicks:
            s.other = clicks(far.size(), 13);
            break;
    }
    std::vector<float> played = far;
    const float peak = float(std::pow(10.0, (kFarDbfs + 12.0) / 20.0));
    for (float& v : played) {
        switch (c.clip) {
            case Clip::None:
                break;
            // Driven into its soft limit: peaks come out 2 to 4 dB short.
            case Clip::Soft:
                v = std::tanh(4.0f * v) / 4.0f;
                break;
            // Cut flat at 6 dB under the speech's peaks, or more on one side than the other.
            case Clip::Hard:
                v = std::clamp(v, -0.5f * peak, 0.5f * peak);
                break;
            case Clip::Asymmetric:
                v = std::clamp(v, -0.7f * peak, 0.3f * peak);
                break;
        }
    }
    auto echoOf = [&](const Room& room, unsigned seed) {
        std::vector<float> e = tern::testing::convolved(played, impulse(room, seed));
        scaleTo(e, kFarDbfs - room.lossDb);
        return e;
    };
    s.echo = echoOf(c.room, 3 + variation);
    if (c.after) {
        const std::vector<float> moved = echoOf(*c.after, 7 + variation);
        std::copy(moved.begin() + static_cast<ptrdiff_t>(moved.size() / 2), moved.end(),
                  s.echo.begin() + static_cast<ptrdiff_t>(moved.size() / 2));
    }
    if (!c.echoHeard) std::fill(s.echo.begin(), s.echo.end(), 0.0f);
    scaleTo(s.other, c.noiseDbfs);
    if (c.humDbfs) {
        // Mains hum with its harmonics, steady from the start.
        const double a = std::pow(10.0, *c.humDbfs / 20.0) * std::sqrt(2.0 / 1.54);
        for (size_t i = 0; i < s.other.size(); ++i) {
            const double t = double(i) / kRate;
            s.other[i] += float(a * (std::sin(2 * std::numbers::pi * 150 * t) +
                                     0.6 * std::sin(2 * std::numbers::pi * 300 * t + 1.0) +
                                     0.3 * std::sin(2 * std::numbers::pi * 450 * t + 2.0)));
        }
    }
    const auto mic = float(std::pow(10.0, c.micDb / 20.0));
    for (auto* x : {&s.echo, &s.near, &s.other})
        for (float& v : *x)
            v *= mic;
    s.mic.resize(far.size());
    for (size_t i = 0; i < far.size(); ++i)
        s.mic[i] = std::clamp(s.echo[i] + s.near[i] + s.other[i], -1.0f, 1.0f);
    return s;
}

// The bands ERLE is also given in: where speech carries most (0-3 kHz), its upper band, and the
// top that a loudspeaker still plays.
constexpr double kBandEdgesHz[] = {3000.0, 8000.0};
constexpr size_t kBands = std::size(kBandEdgesHz) + 1;
const char* const kBandNames[kBands] = {"0-3k", "3-8k", "8-12k"};

struct Figures {
    double erleAfter5 = 0, erleWhole = 0, nearDb = 0, nearSnr = 0, to20 = -1, cpuPerMinute = 0;
    // ERLE after 5 s in each of kBandNames.
    std::array<double, kBands> erleBand{};
    // The near voice's level change in the worst 0.5 s where both talk; where the far end
    // plays, what is left beside the local sounds (dBFS), and the local sounds' level change in
    // the worst second (for a microphone that hears no echo).
    double nearWorst = 0, leftDbfs = 0, localWorstSecond = 0;
};

// Eighth-order Butterworth low- or high-pass at `hz` (four biquads): 48 dB an octave, so the
// strong low band's echo left does not count in the weak top band's.
std::vector<double> butterworth(std::vector<double> y, double hz, bool high) {
    const double w = 2 * std::numbers::pi * hz / kRate;
    for (double q : {0.5098, 0.6013, 0.9000, 2.5629}) {
        const double alpha = std::sin(w) / (2 * q), cw = std::cos(w), a0 = 1 + alpha;
        const double b0 = (high ? (1 + cw) : (1 - cw)) / 2 / a0;
        const double b1 = (high ? -(1 + cw) : (1 - cw)) / a0, b2 = b0;
        const double a1 = -2 * cw / a0, a2 = (1 - alpha) / a0;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (double& v : y) {
            const double out = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = out;
            v = out;
        }
    }
    return y;
}

// `x` in band `b` of kBandNames.
std::vector<float> band(const std::vector<float>& x, size_t b) {
    std::vector<double> y(x.begin(), x.end());
    if (b > 0) y = butterworth(std::move(y), kBandEdgesHz[b - 1], true);
    if (b + 1 < kBands) y = butterworth(std::move(y), kBandEdgesHz[b], false);
    return {y.begin(), y.end()};
}

Figures measure(const Signals& s, const std::vector<float>& out, double cpu) {
    Figures f;
    f.cpuPerMinute = cpu * 60.0 / kSeconds;
    std::vector<float> residual(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        residual[i] = out[i] - s.near[i] - s.other[i];
    std::array<std::vector<float>, kBands> echoBand, residualBand;
    for (size_t b = 0; b < kBands; ++b) {
        echoBand[b] = band(s.echo, b);
        residualBand[b] = band(residual, b);
    }
    // Where no echo reaches the microphone, both talk where the far end plays.
    const std::vector<float>& heard =
        std::any_of(s.echo.begin(), s.echo.end(), [](float v) { return v != 0.0f; }) ? s.echo
                                                                                     : s.far;
    const double echoActive = activeRms(heard);
    const double nearActive = activeRms(s.near);
    double e5 = 0, r5 = 0, eAll = 0, rAll = 0;
    std::array<double, kBands> eBand{}, rBand{};
    double nn = 0, no = 0, left = 0;
    std::vector<std::pair<double, double>> farOnly;  // per window: echo, residual (0,0 if not)
    std::vector<std::pair<double, double>> both;     // per window: near, its projection
    std::vector<std::pair<double, double>> local;    // per window: local sounds, output
    double playedLeft = 0.0;
    size_t played = 0;
    for (size_t at = 0; at + kWindow <= out.size(); at += kWindow) {
        double e = 0, r = 0, n = 0, o = 0, l = 0, h = 0, ls = 0, lo = 0;
        for (size_t i = at; i < at + kWindow; ++i) {
            h += double(heard[i]) * heard[i];
            ls += (double(s.near[i]) + s.other[i]) * (double(s.near[i]) + s.other[i]);
            lo += double(out[i]) * out[i];
            e += double(s.echo[i]) * s.echo[i];
            r += double(residual[i]) * residual[i];
            n += double(s.near[i]) * s.near[i];
            o += double(out[i] - s.other[i]) * s.near[i];
            l += double(out[i] - s.other[i] - s.near[i]) * (out[i] - s.other[i] - s.near[i]);
        }
        const bool nearSilent = n < 1e-12;
        const bool nearTalks = n / kWindow > nearActive * nearActive * 1e-2;
        const bool echoHeard = h / kWindow > echoActive * echoActive * 1e-2;
        farOnly.emplace_back(nearSilent ? e : 0.0, nearSilent ? r : 0.0);
        both.emplace_back(nearTalks && echoHeard ? n : 0.0, nearTalks && echoHeard ? o : 0.0);
        local.emplace_back(ls, lo);
        if (echoHeard) {
            playedLeft += r;
            played += kWindow;
        }
        if (nearSilent) {
            eAll += e;
            rAll += r;
            if (at >= 5 * kRate) {
                e5 += e;
                r5 += r;
                for (size_t b = 0; b < kBands; ++b) {
                    for (size_t i = at; i < at + kWindow; ++i) {
                        eBand[b] += double(echoBand[b][i]) * echoBand[b][i];
                        rBand[b] += double(residualBand[b][i]) * residualBand[b][i];
                    }
                }
            }
        } else if (nearTalks && echoHeard) {
            nn += n;
            no += o;
            left += l;
        }
    }
    auto db = [](double a, double b) { return 10.0 * std::log10(a / std::max(b, 1e-30)); };
    f.erleAfter5 = db(e5, r5);
    f.erleWhole = db(eAll, rAll);
    for (size_t b = 0; b < kBands; ++b)
        f.erleBand[b] = db(eBand[b], rBand[b]);
    f.nearDb = 20.0 * std::log10(std::max(no / nn, 1e-6));
    f.nearSnr = db(nn, left);
    f.leftDbfs = db(playedLeft / double(std::max<size_t>(played, 1)), 1.0);
    // Half seconds mostly of both talking, and whole seconds of local sound.
    for (size_t w = 0; w + 5 <= both.size(); w += 5) {
        double n = 0, o = 0;
        size_t counted = 0;
        for (size_t k = w; k < w + 5; ++k) {
            n += both[k].first;
            o += both[k].second;
            counted += both[k].first > 0.0;
        }
        if (counted < 3) continue;
        const double change = 20.0 * std::log10(std::max(o / n, 1e-6));
        if (std::fabs(change) > std::fabs(f.nearWorst)) f.nearWorst = change;
    }
    for (size_t w = 0; w + 10 <= local.size(); w += 10) {
        double l = 0, o = 0;
        for (size_t k = w; k < w + 10; ++k) {
            l += local[k].first;
            o += local[k].second;
        }
        const double change = db(o, l);
        if (std::fabs(change) > std::fabs(f.localWorstSecond)) f.localWorstSecond = change;
    }
    // The first second of far-end-only windows that leaves the echo 20 dB down.
    for (size_t w = 0; w + 10 <= farOnly.size(); ++w) {
        double e = 0, r = 0;
        for (size_t k = w; k < w + 10; ++k) {
            e += farOnly[k].first;
            r += farOnly[k].second;
        }
        if (e > 10 * echoActive * echoActive * kWindow * 0.01 && db(e, r) >= 20.0) {
            f.to20 = double(w) / 10.0;
            break;
        }
    }
    return f;
}

struct Output {
    std::vector<float> samples;
    std::vector<char> echoOnly;  // ours only: the blocks the detector gave to the echo
    double cpu = 0.0;
};

// As the cut runs it: a second at a time, with the next five at hand, cut after cut of
// `segment` samples (each cut reads ahead only within itself and ends its held steps).
Output ours(const Signals& s, size_t segment) {
    tern::LookAheadCanceller canceller;
    Output o;
    const size_t step = canceller.stepSamples();
    const double before = cpuSeconds();
    for (size_t from = 0; from < s.mic.size(); from += segment) {
        const size_t end = std::min(from + segment, s.mic.size());
        for (size_t at = from; at < end; at += step) {
            const size_t ahead = std::min(canceller.aheadSamples(), end - at);
            canceller.push(std::span<const float>(s.far.data() + at, ahead),
                           std::span<const float>(s.mic.data() + at, ahead), std::min(step, ahead));
            canceller.pull(o.samples, o.echoOnly, at + step >= end);
        }
    }
    o.cpu = cpuSeconds() - before;
    return o;
}

// The DC notch speexdsp puts on the microphone before cancelling (radius 0.992 at 24 kHz): it
// shifts the phase of the low bass, so its output is measured against the local sounds and the
// echo through the same notch, or that shift would count as echo left and voice harmed.
std::vector<float> notch(const std::vector<float>& x) {
    const double radius = 0.992;
    const double den2 = radius * radius + 0.7 * (1 - radius) * (1 - radius);
    double mem0 = 0.0, mem1 = 0.0;
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double in = x[i];
        const double v = mem0 + in;
        mem0 = mem1 + 2 * (-in + radius * v);
        mem1 = in - den2 * v;
        out[i] = float(radius * v);
    }
    return out;
}

Output mdf(const Signals& s, size_t span) {
    constexpr size_t kFrame = 512;
    SpeexEchoState* st = speex_echo_state_init(int(kFrame), int(span));
    int rate = int(kRate);
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    auto toInt = [](float v) {
        return spx_int16_t(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f)));
    };
    std::vector<spx_int16_t> rec(kFrame), play(kFrame), res(kFrame);
    std::vector<float> out(s.mic.size(), 0.0f);
    double cpu = 0.0;
    for (size_t at = 0; at + kFrame <= out.size(); at += kFrame) {
        for (size_t i = 0; i < kFrame; ++i) {
            rec[i] = toInt(s.mic[at + i]);
            play[i] = toInt(s.far[at + i]);
        }
        const double before = cpuSeconds();
        speex_echo_cancellation(st, rec.data(), play.data(), res.data());
        cpu += cpuSeconds() - before;
        for (size_t i = 0; i < kFrame; ++i)
            out[at + i] = float(res[i]) / 32768.0f;
    }
    speex_echo_state_destroy(st);
    return {std::move(out), {}, cpu};
}

// What MDF's output is measured against: the local sounds and the echo through its notch.
Signals notched(const Signals& s) {
    Signals heard = s;
    for (auto* x : {&heard.echo, &heard.near, &heard.other})
        *x = notch(*x);
    return heard;
}

// Each cut's microphone gain: as the recorder gives it (ours), from the local speaker's own
// level where the detector marks the echo's, never above the gain of `heard`, the microphone
// as heard; from the whole output otherwise (MDF, and the microphone as heard).
std::vector<float> gains(const std::vector<float>& out, const std::vector<char>& echoOnly,
                         size_t segment, const std::vector<float>& heard = {}) {
    std::vector<float> result;
    for (size_t from = 0; from < out.size(); from += segment) {
        const size_t n = std::min(segment, out.size() - from);
        tern::LevelAccumulator levels;
        if (echoOnly.empty()) {
            levels.add(std::span<const float>(out.data() + from, n));
            result.push_back(tern::micGain(levels.result()));
        } else {
            levels.add(std::span<const float>(out.data() + from, n),
                       std::span<const char>(echoOnly.data() + from, n));
            const tern::Levels asHeard =
                tern::levels(std::span<const float>(heard.data() + from, n));
            result.push_back(tern::cancelledGain({levels.result(), asHeard}));
        }
    }
    return result;
}

// The segment files as the recorder delivers them: gain applied, AAC, decoded.
std::vector<float> delivered(const std::vector<float>& out, const std::vector<float>& gain,
                             size_t segment, const fs::path& dir) {
    std::vector<float> result;
    for (size_t from = 0; from < out.size(); from += segment) {
        const size_t n = std::min(segment, out.size() - from);
        std::vector<float> cut(out.begin() + long(from), out.begin() + long(from + n));
        tern::applyGain(cut, gain[from / segment]);
        const fs::path file = dir / "segment.m4a";
        fs::remove(file);
        tern::encode(cut, file);
        std::vector<float> decoded = tern::readAudioFile(file).channel0;
        decoded.resize(n, 0.0f);
        result.insert(result.end(), decoded.begin(), decoded.end());
    }
    return result;
}

// ERLE after 5 s, where only the far end talks, of delivered files: the echo that files at
// `echoGain` would hold without cancelling over what the files at `gain` leave of it.
double deliveredErle(const Signals& s, const std::vector<float>& echoGain,
                     const std::vector<float>& files, const std::vector<float>& gain,
                     size_t segment) {
    double e = 0, r = 0;
    for (size_t at = 5 * kRate; at + kWindow <= files.size(); at += kWindow) {
        const double ge = echoGain[at / segment], gc = gain[at / segment];
        double n = 0, we = 0, wr = 0;
        for (size_t i = at; i < at + kWindow; ++i) {
            n += double(s.near[i]) * s.near[i];
            we += ge * ge * double(s.echo[i]) * s.echo[i];
            const double left = files[i] - gc * (double(s.near[i]) + s.other[i]);
            wr += left * left;
        }
        if (n > 1e-12) continue;
        e += we;
        r += wr;
    }
    return 10.0 * std::log10(e / std::max(r, 1e-30));
}

// Sentences in the held-out half's other languages, each with its voice.
const char* const kOtherLanguages[][2] = {
    {"de", "Die Besprechung beginnt um neun, schick mir bitte vorher die Zahlen."},
    {"fr", "Je pense que la deuxieme option est moins chere, mais elle prend trois semaines."},
    {"es", "Puedes repetir la ultima parte? La linea se corto un momento."},
    {"it", "Abbiamo spostato i server nel nuovo edificio giovedi scorso."},
    {"pl", "Sprzedaz wzrosla o siedem procent na polnocy, a gdzie indziej stoi w miejscu."},
    {"de", "Sie sagte, der Bericht sei spaetestens am Freitagnachmittag fertig."},
    {"fr", "Prenons cinq minutes et revenons au budget apres cela."},
    {"es", "El cliente quiere un precio fijo, y nos deja todo el riesgo a nosotros."},
    {"it", "Se la spedizione arriva di nuovo in ritardo, cerchiamo un altro fornitore."},
    {"pl", "Moj pociag odwolano, wiec pracuje dzis przy kuchennym stole."},
};

// The utterances of the other languages, at kRate; empty if the synthesiser fails.
std::vector<std::vector<float>> speakOtherLanguages(const fs::path& dir) {
    std::vector<std::vector<float>> out;
    for (const auto& [voice, sentence] : kOtherLanguages) {
        const fs::path wav = dir / "utterance.wav";
        if (!run({"espeak-ng", "-v", voice, "-s", "150", "-w", wav.string(), sentence})) return {};
        out.push_back(decode(wav, dir));
        if (out.back().empty()) return {};
    }
    return out;
}

// A half of the wider corpus: its own voices, conversations and rooms.
struct Half {
    const char* name;
    std::vector<float> far;
    std::vector<float> near;
    std::vector<float> chattyNear;
    std::vector<Condition> conditions;
};

// The SHA-256 of our output and of the detector's marks, whole and cut as the recorder cuts.
void printDigests(const Signals& s) {
    for (const size_t segment : {s.mic.size(), kSegment}) {
        const Output o = ours(s, segment);
        std::vector<uint8_t> bytes(o.samples.size() * sizeof(float) + o.echoOnly.size());
        std::memcpy(bytes.data(), o.samples.data(), o.samples.size() * sizeof(float));
        std::memcpy(bytes.data() + o.samples.size() * sizeof(float), o.echoOnly.data(),
                    o.echoOnly.size());
        std::printf("  cut every %5.1f s: %s\n", double(segment) / kRate,
                    tern::sha256Base64(bytes).c_str());
    }
}

void printWide(const char* who, const Figures& f, bool echoHeard) {
    if (echoHeard) {
        std::printf("  %-5s %8.1f %8.1f %8.1f %8.1f %+8.2f %+8.2f %8.1f %8.3f\n", who, f.erleAfter5,
                    f.erleBand[0], f.erleBand[1], f.erleBand[2], f.nearDb, f.nearWorst, f.to20,
                    f.cpuPerMinute);
    } else {
        std::printf(
            "  %-5s %8s %8s %8s %8s %+8.2f %+8.2f %8s %8.3f  left %6.1f dBFS, local %+6.2f dB\n",
            who, "-", "-", "-", "-", f.nearDb, f.nearWorst, "-", f.cpuPerMinute, f.leftDbfs,
            f.localWorstSecond);
    }
}

void print(const char* who, const Figures& f) {
    std::printf("  %-5s %8.1f %8.1f %8.1f %8.1f %8.1f %+8.2f %8.1f %8.1f %8.3f\n", who,
                f.erleAfter5, f.erleWhole, f.erleBand[0], f.erleBand[1], f.erleBand[2], f.nearDb,
                f.nearSnr, f.to20, f.cpuPerMinute);
}

}  // namespace

int main(int argc, char** argv) {
    // An argument picks the conditions whose name holds it; a second, a number, another
    // conversation and other rooms of the same kinds (0, the default, is the reference corpus).
    // "--digests" first prints only the SHA-256 of our output per condition (whole and cut),
    // which a change that reshapes the code must leave as it is.
    // "--quick" prints only our own figures, for tuning on a subset.
    const bool digests = argc > 1 && std::string(argv[1]) == "--digests";
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    if (digests || quick) {
        --argc;
        ++argv;
    }
    const std::string only = argc > 1 ? argv[1] : "";
    const auto variation = static_cast<unsigned>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);
    // A directory of this run's own: runs side by side must not share their scratch files.
    std::string pattern = (fs::temp_directory_path() / "tern-bench-echo.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("bench_echo: mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;

    // Two voices at the far end, two at the near one, plus the recorded voice if installed.
    const auto farSpeech = speak({"en-us+m3", "en-gb+f3"}, 0, dir);
    auto nearSpeech = speak({"en-gb-x-rp+m7", "en-us+f4"}, 5, dir);
    if (farSpeech.empty() || nearSpeech.empty()) {
        std::fprintf(stderr, "bench_echo: espeak-ng or ffmpeg failed\n");
        return 1;
    }
    size_t recorded = 0;
    for (const char* name : {"Front_Center", "Front_Left", "Rear_Right", "Side_Left"}) {
        const fs::path wav = fs::path("/usr/share/sounds/alsa") / (std::string(name) + ".wav");
        if (!fs::exists(wav)) continue;
        std::vector<float> v = decode(wav, dir);
        if (v.empty()) continue;
        scaleTo(v, -20.0);
        nearSpeech.insert(nearSpeech.begin() + long(2 * recorded + 1), std::move(v));
        ++recorded;
    }
    for (const auto* group : {&farSpeech, static_cast<const decltype(nearSpeech)*>(&nearSpeech)}) {
        for (const auto& u : *group)
            if (u.empty()) return 1;
    }
    std::vector<float> far = conversation(farSpeech, 1 + variation);
    std::vector<float> near = conversation(nearSpeech, 2 + variation);
    // The first 10 s the far end talks alone; then, every 10 s: far alone 5 s, both 3 s, the
    // near end alone 2 s.
    gate(far, [](double t) { return t < 10.0 || std::fmod(t, 10.0) < 8.0; });
    gate(near, [](double t) { return t >= 10.0 && std::fmod(t, 10.0) >= 5.0; });
    scaleTo(far, kFarDbfs);
    scaleTo(near, kNearDbfs);
    std::printf(
        "bench_echo: %.0f s per condition at %zu Hz; far end %.0f dBFS (2 synthetic voices), "
        "near end %.0f dBFS (2 synthetic voices, %zu recorded clips), pink noise %.0f dB "
        "below it; graph delay %.0f ms added to each room's; variation %u\n",
        kSeconds, kRate, kFarDbfs, kNearDbfs, recorded, kNoiseBelowNear, kGraphMs, variation);

    const Room first{60, 0.30, 10}, second{100, 0.45, 8};
    const Condition conditions[] = {
        {.name = "room 60 ms, RT60 0.30 s, -10 dB", .room = first},
        {.name = "close 40 ms, RT60 0.20 s, -6 dB", .room = {40, 0.20, 6}},
        {.name = "far 120 ms, RT60 0.50 s, -15 dB", .room = {120, 0.50, 15}},
        {.name = "room 60 ms, soft clip", .room = first, .clip = Clip::Soft},
        {.name = "path change at 55 s to 100 ms, RT60 0.45 s, -8 dB",
         .room = first,
         .after = second},
        {.name = "steady hum -26 dBFS, echo -31 dBFS", .room = {60, 0.30, 9}, .humDbfs = -26.0},
        {.name = "loud echo 3 dB over the call", .room = {60, 0.30, -3}},
    };
    const tern::EchoTuning tuning;
    const size_t span = tuning.filter.blockSamples * tuning.filter.partitions;
    const size_t longest =
        tuning.filter.blockSamples * (tuning.filter.partitions + tuning.span.maxTailBlocks);
    std::printf("span %zu samples (%.0f ms) for both; ours grows to %.0f ms with a room's tail\n",
                span, 1000.0 * double(span) / kRate, 1000.0 * double(longest) / kRate);
    std::printf("  %-5s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", "", "ERLE>5s", "ERLEall",
                kBandNames[0], kBandNames[1], kBandNames[2], "nearDb", "nearSNR", "t20dB",
                "cpu/min");
    std::vector<std::string> deliveries;
    for (const Condition& c : conditions) {
        if (std::string(c.name).find(only) == std::string::npos) continue;
        const Signals s = build(c, far, near, variation);
        std::printf("%s\n", c.name);
        if (digests) {
            printDigests(s);
            continue;
        }
        const Output o = ours(s, s.mic.size());
        print("ours", measure(s, o.samples, o.cpu));
        if (quick) continue;
        const Output m = mdf(s, span);
        print("mdf", measure(notched(s), m.samples, m.cpu));

        // The same from a quieter microphone, cut into segments and delivered.
        Signals quiet = s;
        const auto k = float(std::pow(10.0, -kQuietMicDb / 20.0));
        for (auto* x : {&quiet.echo, &quiet.near, &quiet.other, &quiet.mic})
            for (float& v : *x)
                v *= k;
        const std::vector<float> heardGain = gains(quiet.mic, {}, kSegment);
        char line[256];
        auto deliver = [&](const char* who, const Signals& measured, const Output& out) {
            const std::vector<float> gain = gains(out.samples, out.echoOnly, kSegment, quiet.mic);
            const std::vector<float> files = delivered(out.samples, gain, kSegment, dir);
            const double cancelled = measure(measured, out.samples, out.cpu).erleAfter5;
            const double own = deliveredErle(measured, gain, files, gain, kSegment);
            const double vsHeard = deliveredErle(measured, heardGain, files, gain, kSegment);
            // What the codec alone leaves beside the local sounds, echo or not: files of them
            // alone, measured the same way.
            std::vector<float> local(measured.near.size());
            for (size_t i = 0; i < local.size(); ++i)
                local[i] = measured.near[i] + measured.other[i];
            const double codec = deliveredErle(
                measured, gain, delivered(local, gain, kSegment, dir), gain, kSegment);
            auto range = [](const std::vector<float>& g) {
                auto [lo, hi] = std::minmax_element(g.begin(), g.end());
                return std::pair(20 * std::log10(*lo), 20 * std::log10(*hi));
            };
            const auto [hlo, hhi] = range(heardGain);
            const auto [lo, hi] = range(gain);
            std::snprintf(
                line, sizeof line,
                "  %-5s %8.1f %8.1f %+8.1f %8.1f %8.1f %+8.1f %5.1f..%-5.1f %5.1f..%-5.1f\n", who,
                cancelled, own, own - cancelled, codec, vsHeard, vsHeard - cancelled, hlo, hhi, lo,
                hi);
            deliveries.push_back(line);
        };
        deliveries.push_back(std::string(c.name) + "\n");
        deliver("ours", quiet, ours(quiet, kSegment));
        deliver("mdf", notched(quiet), mdf(quiet, span));
    }
    if (!digests) {
        std::printf(
            "ERLE in dB where only the far end talks (after 5 s, whole file, and in each band "
            "after 5 s); "
            "nearDb the near voice's level change and nearSNR its SNR in dB where both talk; t20dB "
            "the first second of far-only talk 20 dB down (s, -1 never); cpu/min CPU s per "
            "recorded "
            "minute; mdf is the anchor\n");
        std::printf(
            "\ndelivered: the microphone %.0f dB quieter, cut every %.0f s, each cut's gain "
            "applied "
            "and encoded as the recorder does\n  %-5s %8s %8s %8s %8s %8s %8s %12s %12s\n",
            kQuietMicDb, double(kSegment) / kRate, "", "ERLE>5s", "files", "change", "codec",
            "vsHeard", "change", "heard gain", "gain");
        for (const std::string& l : deliveries)
            std::fputs(l.c_str(), stdout);
        std::printf(
            "ERLE>5s as cancelled; files: the same on the decoded files against the echo at their "
            "own gains; codec: the same for files of the local sounds alone (the codec's own error "
            "beside them, which the measure takes for echo left); vsHeard: against the echo the "
            "files "
            "made without cancelling deliver, at the "
            "gains of the microphone as heard; gains in dB over the cuts\n");
    }

    // The wider corpus, in two halves: the canceller is tuned on the first, and the second,
    // of other voices, languages, rooms and delays, is held out and only reported.
    const auto farOther = speak({"en-us+m1", "en-gb+f2"}, 3, dir);
    const auto nearOther = speakOtherLanguages(dir);
    if (farOther.empty() || nearOther.empty()) {
        std::fprintf(stderr, "bench_echo: espeak-ng or ffmpeg failed\n");
        return 1;
    }
    auto conversationOf = [&](const std::vector<std::vector<float>>& u, unsigned seed, bool farSide,
                              bool chatty) {
        std::vector<float> x = conversation(u, seed + variation);
        if (farSide) {
            gate(x, [](double t) { return t < 10.0 || std::fmod(t, 10.0) < 8.0; });
            scaleTo(x, kFarDbfs);
        } else {
            // Chatty: the near end talks eight seconds of every ten, over the far end too.
            gate(x, [chatty](double t) {
                return t >= 10.0 && std::fmod(t, 10.0) >= (chatty ? 2.0 : 5.0);
            });
            scaleTo(x, kNearDbfs);
        }
        return x;
    };
    using N = Noise;
    Half halves[] = {
        {"tuning",
         conversationOf(farSpeech, 21, true, false),
         conversationOf(nearSpeech, 22, false, false),
         conversationOf(nearSpeech, 22, false, true),
         {
             {.name = "room 60 ms, RT60 0.30 s", .room = {60, 0.30, 10}},
             {.name = "late 250 ms, RT60 0.40 s", .room = {250, 0.40, 10}},
             {.name = "RT60 0.80 s, 80 ms", .room = {80, 0.80, 8}},
             {.name = "pink noise -40 dBFS", .room = {100, 0.40, 10}, .noiseDbfs = -40.0},
             {.name = "pink noise -30 dBFS", .room = {60, 0.30, 10}, .noiseDbfs = -30.0},
             {.name = "fan -40 dBFS", .room = {120, 0.50, 10}, .noiseDbfs = -40.0, .noise = N::Fan},
             {.name = "hard clip", .room = {60, 0.30, 6}, .clip = Clip::Hard},
             {.name = "moved in double talk to 200 ms",
              .room = {60, 0.30, 10},
              .after = Room{200, 0.50, 8}},
             {.name = "chatty local speaker", .room = {100, 0.40, 10}, .talk = Talk::Chatty},
             {.name = "quiet microphone -20 dB", .room = {80, 0.30, 10}, .micDb = -20.0},
             {.name = "no echo heard, hum -40 dBFS",
              .room = {60, 0.30, 10},
              .humDbfs = -40.0,
              .echoHeard = false},
             // A broadband fan has a little in common with any call by chance: a filter that
             // learns it writes the call into the microphone.
             {.name = "no echo heard, fan -40 dBFS",
              .room = {80, 0.40, 10},
              .noiseDbfs = -40.0,
              .noise = N::Fan,
              .echoHeard = false},
         }},
        {"held-out",
         conversationOf(farOther, 31, true, false),
         conversationOf(nearOther, 32, false, false),
         conversationOf(nearOther, 32, false, true),
         {
             {.name = "close 20 ms, RT60 0.20 s", .room = {20, 0.20, 6}},
             {.name = "late 500 ms, RT60 0.60 s", .room = {500, 0.60, 10}},
             {.name = "200 ms, RT60 0.60 s", .room = {200, 0.60, 12}},
             {.name = "RT60 0.80 s, 300 ms", .room = {300, 0.80, 8}},
             {.name = "pink noise -30 dBFS, 150 ms", .room = {150, 0.40, 10}, .noiseDbfs = -30.0},
             {.name = "keyboard clicks -35 dBFS",
              .room = {60, 0.30, 10},
              .noiseDbfs = -35.0,
              .noise = N::Clicks},
             {.name = "asymmetric clip", .room = {80, 0.40, 6}, .clip = Clip::Asymmetric},
             {.name = "soft clip, 120 ms", .room = {120, 0.40, 8}, .clip = Clip::Soft},
             {.name = "moved in double talk 40 to 350 ms",
              .room = {40, 0.20, 8},
              .after = Room{350, 0.60, 10}},
             {.name = "30 s silent call", .room = {100, 0.40, 10}, .silentCallSeconds = 30.0},
             {.name = "chatty, quiet microphone -16 dB",
              .room = {100, 0.40, 10},
              .talk = Talk::Chatty,
              .micDb = -16.0},
             {.name = "no echo heard, fan -35 dBFS",
              .room = {60, 0.30, 10},
              .noiseDbfs = -35.0,
              .noise = N::Fan,
              .echoHeard = false},
         }},
    };
    const size_t longSpan = 4 * span;
    std::printf(
        digests ? "\nwider corpus\n"
                : "\nwider corpus: ours beside MDF at the better of %.0f and %.0f ms\n  %-5s %8s "
                  "%8s %8s %8s %8s %8s %8s %8s\n",
        1000.0 * double(span) / kRate, 1000.0 * double(longSpan) / kRate, "", "ERLE>5s",
        kBandNames[0], kBandNames[1], kBandNames[2], "nearDb", "worst.5s", "t20dB", "cpu/min");
    for (const Half& half : halves) {
        for (const Condition& c : half.conditions) {
            const std::string name = std::string(half.name) + ": " + c.name;
            if (name.find(only) == std::string::npos) continue;
            const Signals s =
                build(c, half.far, c.talk == Talk::Chatty ? half.chattyNear : half.near, variation);
            std::printf("%s\n", name.c_str());
            if (digests) {
                printDigests(s);
                continue;
            }
            const Output o = ours(s, s.mic.size());
            printWide("ours", measure(s, o.samples, o.cpu), c.echoHeard);
            if (quick) continue;
            const Signals heardByMdf = notched(s);
            Figures best;
            bool none = true;
            for (const size_t length : {span, longSpan}) {
                const Output m = mdf(s, length);
                const Figures f = measure(heardByMdf, m.samples, m.cpu);
                const bool better =
                    c.echoHeard ? f.erleAfter5 > best.erleAfter5 : f.leftDbfs < best.leftDbfs;
                if (none || better) best = f;
                none = false;
            }
            printWide("mdf", best, c.echoHeard);
        }
    }
    if (!digests)
        std::printf(
            "ERLE as above; worst.5s the near voice's level change in the worst half second where "
            "both talk; where no echo is heard, what is left beside the local sounds where the far "
            "end plays, and the local sounds' level change in the worst second\n");
    fs::remove_all(dir);
    return 0;
}
