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

struct Condition {
    const char* name;
    Room room;
    std::optional<Room> after;  // the laptop moves halfway
    bool softClip = false;
    std::optional<double> humDbfs;
};

struct Signals {
    std::vector<float> far;    // the reference, as the call played it
    std::vector<float> echo;   // what the microphone hears of it
    std::vector<float> near;   // the local voice, clean
    std::vector<float> other;  // the local noise and hum
    std::vector<float> mic;    // all of it, as the microphone delivers it
};

// `variation` picks other rooms of the same kind (and, in main, another conversation).
Signals build(const Condition& c, const std::vector<float>& far, const std::vector<float>& near,
              unsigned variation) {
    Signals s{far, {}, near, pink(far.size(), 11), {}};
    std::vector<float> played = far;
    if (c.softClip) {
        // A loudspeaker driven into its soft limit: peaks come out 2 to 4 dB short.
        const float drive = 4.0f;
        for (float& v : played)
            v = std::tanh(drive * v) / drive;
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
    scaleTo(s.other, kNearDbfs - kNoiseBelowNear);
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
    s.mic.resize(far.size());
    for (size_t i = 0; i < far.size(); ++i)
        s.mic[i] = std::clamp(s.echo[i] + s.near[i] + s.other[i], -1.0f, 1.0f);
    return s;
}

struct Figures {
    double erleAfter5 = 0, erleWhole = 0, erleHigh = 0, nearDb = 0, nearSnr = 0, to20 = -1,
           cpuPerMinute = 0;
};

// Fourth-order high-pass at 3 kHz (two Butterworth biquads).
std::vector<float> highPass(const std::vector<float>& x) {
    std::vector<double> y(x.begin(), x.end());
    const double w = 2 * std::numbers::pi * 3000.0 / kRate;
    for (double q : {0.5412, 1.3066}) {
        const double alpha = std::sin(w) / (2 * q), cw = std::cos(w), a0 = 1 + alpha;
        const double b0 = (1 + cw) / 2 / a0, b1 = -(1 + cw) / a0, b2 = b0;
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
    return {y.begin(), y.end()};
}

Figures measure(const Signals& s, const std::vector<float>& out, double cpu) {
    Figures f;
    f.cpuPerMinute = cpu * 60.0 / kSeconds;
    std::vector<float> residual(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        residual[i] = out[i] - s.near[i] - s.other[i];
    const std::vector<float> echoHigh = highPass(s.echo);
    const std::vector<float> residualHigh = highPass(residual);
    const double echoActive = activeRms(s.echo);
    const double nearActive = activeRms(s.near);
    double e5 = 0, r5 = 0, eAll = 0, rAll = 0, eHigh = 0, rHigh = 0;
    double nn = 0, no = 0, left = 0;
    std::vector<std::pair<double, double>> farOnly;  // per window: echo, residual (0,0 if not)
    for (size_t at = 0; at + kWindow <= out.size(); at += kWindow) {
        double e = 0, r = 0, eh = 0, rh = 0, n = 0, o = 0, l = 0;
        for (size_t i = at; i < at + kWindow; ++i) {
            e += double(s.echo[i]) * s.echo[i];
            r += double(residual[i]) * residual[i];
            eh += double(echoHigh[i]) * echoHigh[i];
            rh += double(residualHigh[i]) * residualHigh[i];
            n += double(s.near[i]) * s.near[i];
            o += double(out[i] - s.other[i]) * s.near[i];
            l += double(out[i] - s.other[i] - s.near[i]) * (out[i] - s.other[i] - s.near[i]);
        }
        const bool nearSilent = n < 1e-12;
        const bool nearTalks = n / kWindow > nearActive * nearActive * 1e-2;
        const bool echoHeard = e / kWindow > echoActive * echoActive * 1e-2;
        farOnly.emplace_back(nearSilent ? e : 0.0, nearSilent ? r : 0.0);
        if (nearSilent) {
            eAll += e;
            rAll += r;
            if (at >= 5 * kRate) {
                e5 += e;
                r5 += r;
                eHigh += eh;
                rHigh += rh;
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
    f.erleHigh = db(eHigh, rHigh);
    f.nearDb = 20.0 * std::log10(std::max(no / nn, 1e-6));
    f.nearSnr = db(nn, left);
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

// Each cut's microphone gain: from the local speaker's blocks where the detector marks the
// echo's (ours), from the whole output otherwise (MDF, and the microphone as heard).
std::vector<float> gains(const std::vector<float>& out, const std::vector<char>& echoOnly,
                         size_t segment) {
    std::vector<float> result;
    for (size_t from = 0; from < out.size(); from += segment) {
        const size_t n = std::min(segment, out.size() - from);
        tern::LevelAccumulator levels;
        if (echoOnly.empty()) {
            levels.add(std::span<const float>(out.data() + from, n));
        } else {
            levels.add(std::span<const float>(out.data() + from, n),
                       std::span<const char>(echoOnly.data() + from, n));
        }
        result.push_back(tern::micGain(levels.result()));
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

void print(const char* who, const Figures& f) {
    std::printf("  %-5s %8.1f %8.1f %8.1f %+8.2f %8.1f %8.1f %8.3f\n", who, f.erleAfter5,
                f.erleWhole, f.erleHigh, f.nearDb, f.nearSnr, f.to20, f.cpuPerMinute);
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
    const fs::path dir = fs::temp_directory_path() / "tern-bench-echo";
    fs::remove_all(dir);
    fs::create_directories(dir);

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
        {"room 60 ms, RT60 0.30 s, -10 dB", first, {}, false, {}},
        {"close 40 ms, RT60 0.20 s, -6 dB", {40, 0.20, 6}, {}, false, {}},
        {"far 120 ms, RT60 0.50 s, -15 dB", {120, 0.50, 15}, {}, false, {}},
        {"room 60 ms, soft clip", first, {}, true, {}},
        {"path change at 55 s to 100 ms, RT60 0.45 s, -8 dB", first, second, false, {}},
        {"steady hum -26 dBFS, echo -31 dBFS", {60, 0.30, 9}, {}, false, -26.0},
        {"loud echo 3 dB over the call", {60, 0.30, -3}, {}, false, {}},
        {"late 250 ms, RT60 0.40 s, -10 dB", {250, 0.40, 10}, {}, false, {}},
        {"late 500 ms, RT60 0.50 s, -10 dB", {500, 0.50, 10}, {}, false, {}},
    };
    const tern::EchoTuning tuning;
    const size_t span = tuning.filter.blockSamples * tuning.filter.partitions;
    const size_t longest =
        tuning.filter.blockSamples * (tuning.filter.partitions + tuning.span.maxTailBlocks);
    std::printf("span %zu samples (%.0f ms) for both; ours grows to %.0f ms with a room's tail\n",
                span, 1000.0 * double(span) / kRate, 1000.0 * double(longest) / kRate);
    std::printf("  %-5s %8s %8s %8s %8s %8s %8s %8s\n", "", "ERLE>5s", "ERLEall", "ERLE>3k",
                "nearDb", "nearSNR", "t20dB", "cpu/min");
    std::vector<std::string> deliveries;
    for (const Condition& c : conditions) {
        if (std::string(c.name).find(only) == std::string::npos) continue;
        const Signals s = build(c, far, near, variation);
        std::printf("%s\n", c.name);
        if (digests) {
            for (const size_t segment : {s.mic.size(), kSegment}) {
                const Output o = ours(s, segment);
                std::vector<uint8_t> bytes(o.samples.size() * sizeof(float) + o.echoOnly.size());
                std::memcpy(bytes.data(), o.samples.data(), o.samples.size() * sizeof(float));
                std::memcpy(bytes.data() + o.samples.size() * sizeof(float), o.echoOnly.data(),
                            o.echoOnly.size());
                std::printf("  cut every %5.1f s: %s\n", double(segment) / kRate,
                            tern::sha256Base64(bytes).c_str());
            }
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
            const std::vector<float> gain = gains(out.samples, out.echoOnly, kSegment);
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
    if (digests) {
        fs::remove_all(dir);
        return 0;
    }
    std::printf(
        "ERLE in dB where only the far end talks (after 5 s, whole file, above 3 kHz after 5 s); "
        "nearDb the near voice's level change and nearSNR its SNR in dB where both talk; t20dB "
        "the first second of far-only talk 20 dB down (s, -1 never); cpu/min CPU s per recorded "
        "minute; mdf is the anchor\n");
    std::printf(
        "\ndelivered: the microphone %.0f dB quieter, cut every %.0f s, each cut's gain applied "
        "and encoded as the recorder does\n  %-5s %8s %8s %8s %8s %8s %8s %12s %12s\n",
        kQuietMicDb, double(kSegment) / kRate, "", "ERLE>5s", "files", "change", "codec", "vsHeard",
        "change", "heard gain", "gain");
    for (const std::string& l : deliveries)
        std::fputs(l.c_str(), stdout);
    std::printf(
        "ERLE>5s as cancelled; files: the same on the decoded files against the echo at their "
        "own gains; codec: the same for files of the local sounds alone (the codec's own error "
        "beside them, which the measure takes for echo left); vsHeard: against the echo the files "
        "made without cancelling deliver, at the "
        "gains of the microphone as heard; gains in dB over the cuts\n");
    fs::remove_all(dir);
    return 0;
}
