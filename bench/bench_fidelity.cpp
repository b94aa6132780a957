// Speech fidelity benchmark: encodes a corpus made at run time (synthetic voices, recorded human
// voices, noise, a music-like signal, digital silence) with every AAC encoder our writer offers,
// through the same path a segment takes, and prints per clip and encoder the bit rate, SNR,
// log-spectral distance by band, spectral holes at 4-8 kHz and encode CPU per minute of audio,
// the CPU also as a ratio to VisualOn's encoder and to the ffmpeg command line in the same run.
// Judges nothing by its exit status; the goals are printed beside the figures.
//
// Needs espeak-ng (voices) and alsa-utils (recorded voice samples under /usr/share/sounds/alsa):
//   apt-get install espeak-ng alsa-utils
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/pcm.h"
#include "stream/mono_resampler.h"
#include "stream/segment_encoder.h"

extern "C" {
#include <libavformat/avformat.h>
#include "bench/cpu_time.h"
}

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 24000;
constexpr double kTargetBitRate = 48000.0;
constexpr double kSpeechRms = 0.06;  // where the recorder's gain puts speech
constexpr const char* kAlsaSounds = "/usr/share/sounds/alsa";

// Goals for every speech clip, and for the encode CPU over the whole corpus.
constexpr double kBitRateTolerance = 0.05;
constexpr double kMaxLsdDb = 7.0;
constexpr double kMaxHolesPercent = 1.0;
constexpr double kMaxCpuPerMinute = 0.25;

using tern::bench::cpuSeconds;
using tern::bench::tvSeconds;

// Runs a command; returns its CPU seconds (user + system), or none when it failed.
std::optional<double> run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return tvSeconds(usage.ru_utime) + tvSeconds(usage.ru_stime);
}

// ---------------------------------------------------------------------------------------------
// The corpus

struct Clip {
    std::string name;
    bool speech = true;
    std::vector<float> samples;  // 24 kHz mono
};

// Any file that libavformat reads, as 24 kHz mono through the recorder's own resampler.
std::vector<float> load24k(const fs::path& file) {
    tern::DecodedAudio audio = tern::readAudioFile(file);
    std::vector<float> in = std::move(audio.channel0);
    // The resampler is never flushed; trailing zeros push its filter tail out.
    in.resize(in.size() + static_cast<size_t>(audio.sampleRate / 10), 0.0f);
    const void* planes[] = {in.data()};
    tern::PcmBuffer buffer =
        tern::PcmBuffer::wrap(tern::PcmFormat{audio.sampleRate, 1, true, tern::SampleType::Float32},
                              static_cast<uint32_t>(in.size()), planes, 1);
    tern::MonoResampler resampler;
    return resampler.convert(buffer);
}

void scaleToRms(std::vector<float>& s, double rms) {
    double sum = 0.0;
    for (float v : s)
        sum += static_cast<double>(v) * v;
    const double now = std::sqrt(sum / std::max<size_t>(s.size(), 1));
    if (now <= 0.0) return;
    double gain = rms / now;
    float peak = 0.0f;
    for (float v : s)
        peak = std::max(peak, std::fabs(v));
    // Never clip: a clipped original would charge the encoder with our distortion.
    gain = std::min(gain, 0.95 / peak);
    for (float& v : s)
        v = static_cast<float>(v * gain);
}

// Adds `b` into `a` from sample `at` on, growing `a` as needed.
void mixInto(std::vector<float>& a, const std::vector<float>& b, size_t at, float gain) {
    if (a.size() < at + b.size()) a.resize(at + b.size(), 0.0f);
    for (size_t i = 0; i < b.size(); ++i)
        a[at + i] += gain * b[i];
}

const char* const kTexts[] = {
    "Good morning everyone, thanks for joining the call. Before we start, can everybody hear me "
    "clearly? Great. The first item on the agenda is the quarterly budget. Sales were up six "
    "percent in the spring, but shipping costs rose faster than we expected, so the margin stayed "
    "roughly flat. Second, the new office in the north will open in September.",
    "We still need three people for the support desk, and the interviews start next Thursday at "
    "half past ten. Please send your travel requests before the fifteenth; after that the prices "
    "go up sharply. Does anyone have questions so far? Yes, Stephanie, go ahead, we can hear you.",
    "I was wondering whether the schedule for the software release has changed, because the "
    "testers found several serious faults in the synchronisation feature last week. Six of them "
    "crash the client, and the fix touches the storage layer, which worries me a little.",
    "Sure, that is a fair question. The short answer is yes: we moved the release by two weeks. "
    "The fixes are already in review, and the extra time lets us run the whole suite on the "
    "slowest phones we support. Frankly, shipping something that crashes would cost us more.",
};

struct Voice {
    const char* name;
    const char* voice;
    int wordsPerMinute;
    int pitch;
    int text;
};

const Voice kVoices[] = {
    {"espeak en-us male 160 wpm", "en-us", 160, 50, 0},
    {"espeak en-gb female 210 wpm", "en-gb+f3", 210, 60, 1},
    {"espeak scottish male 125 wpm", "en-gb-scotland+m3", 125, 35, 2},
    {"espeak en-us whisper 170 wpm", "en-us+whisperf", 170, 50, 3},
    {"espeak caribbean female 185 wpm", "en-029+f2", 185, 70, 0},
};

std::optional<std::vector<float>> speak(const Voice& v, const fs::path& dir) {
    const fs::path wav = dir / "voice.wav";
    auto spent = run({"espeak-ng", "-v", v.voice, "-s", std::to_string(v.wordsPerMinute), "-p",
                      std::to_string(v.pitch), "-w", wav.string(), kTexts[v.text]});
    if (!spent) return std::nullopt;
    std::vector<float> s = load24k(wav);
    scaleToRms(s, kSpeechRms);
    return s;
}

std::vector<float> pinkNoise(size_t n) {
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> s(n);
    // Paul Kellet's economy filter: -3 dB per octave within half a dB.
    double b0 = 0, b1 = 0, b2 = 0;
    for (float& v : s) {
        const double w = gauss(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        v = static_cast<float>(b0 + b1 + b2 + w * 0.1848);
    }
    scaleToRms(s, 0.1);
    return s;
}

// Chords of harmonic notes with vibrato and decaying envelopes, a bass line and a noise
// snare on every other beat: tonal, dense and transient at once.
std::vector<float> musicLike(size_t n) {
    static constexpr double kChords[4][3] = {{261.63, 329.63, 392.00},
                                             {220.00, 261.63, 329.63},
                                             {174.61, 220.00, 261.63},
                                             {196.00, 246.94, 293.66}};
    std::mt19937 rng(13);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> s(n);
    const double beat = 0.5;  // seconds
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const int beatIndex = static_cast<int>(t / beat);
        const double inBeat = t - beatIndex * beat;
        const auto& chord = kChords[(beatIndex / 4) % 4];
        const double env = std::exp(-3.0 * inBeat);
        double v = 0.0;
        for (double f : chord) {
            const double vib = 1.0 + 0.004 * std::sin(2 * std::numbers::pi * 5.5 * t);
            for (int h = 1; h <= 8; ++h)
                v += env * std::sin(2 * std::numbers::pi * f * h * vib * t) / (h * h);
        }
        v += 0.8 * std::sin(2 * std::numbers::pi * chord[0] / 2 * t) * std::exp(-6.0 * inBeat);
        if (beatIndex % 2 == 1) v += 0.6 * gauss(rng) * std::exp(-25.0 * inBeat);
        s[i] = static_cast<float>(v);
    }
    scaleToRms(s, 0.1);
    return s;
}

std::optional<std::vector<Clip>> makeCorpus(const fs::path& dir) {
    std::vector<std::vector<float>> voices;
    std::vector<Clip> corpus;
    for (const Voice& v : kVoices) {
        auto s = speak(v, dir);
        if (!s) {
            std::fprintf(stderr, "espeak-ng failed; install it: apt-get install espeak-ng\n");
            return std::nullopt;
        }
        voices.push_back(*s);
        corpus.push_back({v.name, true, std::move(*s)});
    }

    // Two people talking at once, at equal level.
    {
        std::vector<float> s;
        mixInto(s, voices[0], 0, 1.0f);
        mixInto(s, voices[1], kRate / 3, 0.8f);
        scaleToRms(s, kSpeechRms);
        corpus.push_back({"overlap: two voices at once", true, std::move(s)});
    }
    // Turn-taking where each speaker starts before the last one stops.
    {
        std::vector<float> s;
        size_t at = 0;
        for (int k : {2, 4, 1}) {
            mixInto(s, voices[k], at, 1.0f);
            at += voices[k].size() * 2 / 3;
        }
        scaleToRms(s, kSpeechRms);
        corpus.push_back({"overlap: three voices taking turns", true, std::move(s)});
    }
    // Recorded human voices, with short pauses between the phrases.
    std::vector<float> recorded;
    {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(kAlsaSounds, ec)) {
            const std::string name = e.path().filename().string();
            if (e.path().extension() == ".wav" && name != "Noise.wav") files.push_back(e.path());
        }
        if (files.empty()) {
            std::fprintf(stderr,
                         "no voice samples in %s; install them: apt-get install alsa-utils\n",
                         kAlsaSounds);
            return std::nullopt;
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::vector<float> phrase = load24k(f);
            recorded.insert(recorded.end(), phrase.begin(), phrase.end());
            recorded.insert(recorded.end(), kRate / 4, 0.0f);
        }
        scaleToRms(recorded, kSpeechRms);
        corpus.push_back({"recorded voices (alsa-utils)", true, recorded});
    }
    // A 300 s segment of meeting: every voice in turn, some overlapping, the recorded voices
    // between them. The encoders' rate control has to hold over a whole default segment.
    {
        std::vector<float> s;
        size_t at = 0;
        for (int k = 0; at < static_cast<size_t>(300) * kRate; ++k) {
            const std::vector<float>& part = k % 6 == 5 ? recorded : voices[k % 5];
            mixInto(s, part, at, 1.0f);
            at += k % 3 == 0 ? part.size() * 4 / 5 : part.size() + kRate / 2;
        }
        s.resize(static_cast<size_t>(300) * kRate);
        scaleToRms(s, kSpeechRms);
        corpus.push_back({"meeting, 300 s", true, std::move(s)});
    }
    corpus.push_back({"pink noise", false, pinkNoise(20 * kRate)});
    corpus.push_back({"music-like", false, musicLike(20 * kRate)});
    corpus.push_back({"digital silence", false, std::vector<float>(20 * kRate, 0.0f)});
    return corpus;
}

// ---------------------------------------------------------------------------------------------
// Measures

void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

constexpr size_t kFft = 512;  // 21 ms, 46.9 Hz a bin
constexpr size_t kHop = 256;

// Power spectra of Hann-windowed frames.
std::vector<std::vector<double>> spectra(const std::vector<float>& s, size_t frames) {
    std::vector<double> window(kFft);
    for (size_t i = 0; i < kFft; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kFft);
    std::vector<std::vector<double>> out(frames, std::vector<double>(kFft / 2 + 1));
    std::vector<std::complex<double>> buf(kFft);
    for (size_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < kFft; ++i) {
            const size_t at = f * kHop + i;
            buf[i] = at < s.size() ? s[at] * window[i] : 0.0;
        }
        fft(buf);
        for (size_t k = 0; k <= kFft / 2; ++k)
            out[f][k] = std::norm(buf[k]);
    }
    return out;
}

size_t bin(double hz) {
    return static_cast<size_t>(std::lround(hz * kFft / kRate));
}

struct Measures {
    double bitRate = 0.0;
    std::optional<double> snrDb;
    std::optional<double> lsdDb[3];  // 0-4, 4-8, 8-12 kHz
    std::optional<double> holesPercent;
    std::optional<double> dipsPercent;
    double cpuPerMinute = 0.0;
};

// Log-spectral distance per band over the frames that carry sound, and the share of spectral
// holes at 4-8 kHz among the time-frequency cells where the original has energy (within 10 dB
// of its band's mean in that frame, in a frame whose band is within 30 dB of the clip's mean):
// a hole is a cell that comes out 30 dB or more below the original, as a band the encoder left
// empty does (only window leakage remains); a dip one that comes out 20 dB or more below.
void spectralMeasures(const std::vector<float>& x, const std::vector<float>& y, Measures& m) {
    const size_t frames = x.size() < kFft ? 0 : (x.size() - kFft) / kHop + 1;
    const auto px = spectra(x, frames);
    const auto py = spectra(y, frames);

    std::vector<double> frameEnergy(frames, 0.0);
    double loudest = 0.0;
    for (size_t f = 0; f < frames; ++f) {
        for (double p : px[f])
            frameEnergy[f] += p;
        loudest = std::max(loudest, frameEnergy[f]);
    }
    // Frames within 50 dB of the loudest carry sound; a digital floor never counts.
    const double windowGain = kFft * 0.375;                     // sum of the squared Hann window
    const double absoluteFloor = 1e-7 * windowGain * kFft / 2;  // -70 dBFS mean square
    std::vector<size_t> active;
    double meanBinPower = 0.0;
    for (size_t f = 0; f < frames; ++f) {
        if (frameEnergy[f] > loudest * 1e-5 && frameEnergy[f] > absoluteFloor) {
            active.push_back(f);
            meanBinPower += frameEnergy[f] / (kFft / 2 + 1);
        }
    }
    if (active.empty()) return;
    meanBinPower /= static_cast<double>(active.size());
    // Bins 70 dB below the clip's mean spectral level count as equal, whatever their ratio.
    const double eps = meanBinPower * 1e-7;

    const size_t edges[4] = {bin(0) + 1, bin(4000), bin(8000), bin(12000) + 1};
    for (int b = 0; b < 3; ++b) {
        double sum = 0.0;
        for (size_t f : active) {
            double sq = 0.0;
            for (size_t k = edges[b]; k < edges[b + 1]; ++k) {
                const double d = 10 * std::log10((px[f][k] + eps) / (py[f][k] + eps));
                sq += d * d;
            }
            sum += std::sqrt(sq / static_cast<double>(edges[b + 1] - edges[b]));
        }
        m.lsdDb[b] = sum / static_cast<double>(active.size());
    }

    double bandMeanOverClip = 0.0;
    std::vector<double> bandMean(frames, 0.0);
    for (size_t f : active) {
        for (size_t k = edges[1]; k < edges[2]; ++k)
            bandMean[f] += px[f][k];
        bandMean[f] /= static_cast<double>(edges[2] - edges[1]);
        bandMeanOverClip += bandMean[f] / static_cast<double>(active.size());
    }
    size_t cells = 0, holes = 0, dips = 0;
    for (size_t f : active) {
        if (bandMean[f] < bandMeanOverClip * 1e-3) continue;
        for (size_t k = edges[1]; k < edges[2]; ++k) {
            if (px[f][k] < bandMean[f] * 0.1) continue;
            ++cells;
            if (py[f][k] < px[f][k] * 1e-3) ++holes;
            if (py[f][k] < px[f][k] * 1e-2) ++dips;
        }
    }
    if (cells > 0) {
        m.holesPercent = 100.0 * static_cast<double>(holes) / static_cast<double>(cells);
        m.dipsPercent = 100.0 * static_cast<double>(dips) / static_cast<double>(cells);
    }
}

// Sum of the AAC payload of a file's audio track, in bits.
double payloadBits(const fs::path& file) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return 0.0;
    double bits = 0.0;
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr && av_read_frame(raw, packet) >= 0) {
        bits += 8.0 * packet->size;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&raw);
    return bits;
}

struct Candidate {
    const char* name;
    tern::AacFileSettings settings;
};

Measures measure(const Clip& clip, const Candidate& c, const fs::path& dir) {
    const fs::path file = dir / "clip.m4a";
    const double before = cpuSeconds();
    // The segment path: chunked writes into the writer, close, digest of the bytes on disk.
    tern::encode(clip.samples, file,
                 [&](const tern::FileAt& f, const tern::AacFileSettings& asked) {
                     tern::AacFileSettings s = c.settings;
                     s.sampleRate = asked.sampleRate;
                     s.channels = asked.channels;
                     s.bitRate = asked.bitRate;
                     return tern::openAacFileForWriting(f, s);
                 });
    const double spent = cpuSeconds() - before;
    const double seconds = static_cast<double>(clip.samples.size()) / kRate;

    Measures m;
    m.cpuPerMinute = spent / (seconds / 60.0);
    m.bitRate = payloadBits(file) / seconds;
    std::vector<float> y = tern::readAudioFile(file).channel0;
    y.resize(clip.samples.size(), 0.0f);
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
        const double d = static_cast<double>(clip.samples[i]) - y[i];
        signal += static_cast<double>(clip.samples[i]) * clip.samples[i];
        error += d * d;
    }
    if (signal > 0.0 && error > 0.0) m.snrDb = 10 * std::log10(signal / error);
    spectralMeasures(clip.samples, y, m);
    return m;
}

std::string fmt(const std::optional<double>& v, const char* format = "%.1f") {
    if (!v) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, *v);
    return text;
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / "tern-bench-fidelity";
    fs::remove_all(dir);
    fs::create_directories(dir);

    auto corpus = makeCorpus(dir);
    if (!corpus) return 2;

    auto settings = [](tern::AacEncoder e, int cutoffHz) {
        tern::AacFileSettings s;
        s.encoder = e;
        s.cutoffHz = cutoffHz;
        return s;
    };
    const std::vector<Candidate> candidates = {
        {"vo-aacenc", settings(tern::AacEncoder::VisualOn, 0)},
        {"native fast", settings(tern::AacEncoder::NativeFast, 0)},
        {"native twoloop", settings(tern::AacEncoder::NativeTwoLoop, 0)},
        {"native steady", settings(tern::AacEncoder::NativeSteady, 0)},
        {"native steady 10 kHz", settings(tern::AacEncoder::NativeSteady, 10000)},
    };
    const tern::AacFileSettings shipped;

    std::printf("clips: 24 kHz mono at %.0f dBFS RMS (speech), target %.0f kbit/s\n",
                20 * std::log10(kSpeechRms), kTargetBitRate / 1000);
    std::printf(
        "\n| clip | s | encoder | kbit/s | SNR dB | LSD 0-4 | LSD 4-8 | LSD 8-12 | "
        "holes 4-8 %% | dips 4-8 %% | CPU s/min "
        "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    struct Totals {
        double cpu = 0, seconds = 0, minRate = 1e9, maxRate = 0, worstLsd = 0, worstHoles = 0;
    };
    std::vector<Totals> totals(candidates.size());
    for (const Clip& clip : *corpus) {
        const double seconds = static_cast<double>(clip.samples.size()) / kRate;
        for (size_t c = 0; c < candidates.size(); ++c) {
            Measures m = measure(clip, candidates[c], dir);
            std::printf("| %s | %.0f | %s | %.1f | %s | %s | %s | %s | %s | %s | %.3f |\n",
                        clip.name.c_str(), seconds, candidates[c].name, m.bitRate / 1000,
                        fmt(m.snrDb).c_str(), fmt(m.lsdDb[0]).c_str(), fmt(m.lsdDb[1]).c_str(),
                        fmt(m.lsdDb[2]).c_str(), fmt(m.holesPercent, "%.2f").c_str(),
                        fmt(m.dipsPercent, "%.2f").c_str(), m.cpuPerMinute);
            std::fflush(stdout);
            Totals& t = totals[c];
            t.cpu += m.cpuPerMinute * seconds / 60;
            t.seconds += seconds;
            if (!clip.speech) continue;
            t.minRate = std::min(t.minRate, m.bitRate);
            t.maxRate = std::max(t.maxRate, m.bitRate);
            t.worstLsd = std::max({t.worstLsd, m.lsdDb[0].value_or(0), m.lsdDb[1].value_or(0)});
            t.worstHoles = std::max(t.worstHoles, m.holesPercent.value_or(0));
        }
    }

    // The command-line anchor: the same long clip through the ffmpeg CLI's native encoder.
    std::optional<double> cliPerMinute;
    {
        const Clip& longest = *std::max_element(
            corpus->begin(), corpus->end(),
            [](const Clip& a, const Clip& b) { return a.samples.size() < b.samples.size(); });
        const fs::path raw = dir / "long.f32";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(longest.samples.data()),
                   static_cast<std::streamsize>(longest.samples.size() * sizeof(float)));
        auto cpu =
            run({"ffmpeg",     "-nostdin", "-v",         "error", "-y",
                 "-f",         "f32le",    "-ar",        "24000", "-ac",
                 "1",          "-i",       raw.string(), "-c:a",  "aac",
                 "-aac_coder", "fast",     "-b:a",       "48k",   (dir / "cli.m4a").string()});
        if (cpu) cliPerMinute = *cpu / (static_cast<double>(longest.samples.size()) / kRate / 60);
    }

    const double voPerMinute = totals[0].cpu / (totals[0].seconds / 60);
    std::printf(
        "\nSummary: rate, LSD and holes over the speech clips, CPU over every clip (goals: bit "
        "rate within %.0f %% of %.0f kbit/s, LSD 0-4 and 4-8 kHz <= %.0f dB, holes <= %.0f %%, "
        "CPU <= %.2f s/min)\n",
        100 * kBitRateTolerance, kTargetBitRate / 1000, kMaxLsdDb, kMaxHolesPercent,
        kMaxCpuPerMinute);
    std::printf(
        "\n| encoder | kbit/s min-max | worst LSD 0-8 | worst holes %% | CPU s/min | "
        "CPU vs vo-aacenc | CPU vs ffmpeg CLI fast | goals |\n"
        "|---|---|---|---|---|---|---|---|\n");
    for (size_t c = 0; c < candidates.size(); ++c) {
        const Totals& t = totals[c];
        const double perMinute = t.cpu / (t.seconds / 60);
        const bool rateOk = t.minRate >= kTargetBitRate * (1 - kBitRateTolerance) &&
                            t.maxRate <= kTargetBitRate * (1 + kBitRateTolerance);
        const bool met = rateOk && t.worstLsd <= kMaxLsdDb && t.worstHoles <= kMaxHolesPercent &&
                         perMinute <= kMaxCpuPerMinute;
        const bool isShipped = candidates[c].settings.encoder == shipped.encoder &&
                               candidates[c].settings.cutoffHz == shipped.cutoffHz;
        std::printf("| %s%s | %.1f-%.1f | %.1f | %.2f | %.3f | %.2f | %s | %s |\n",
                    candidates[c].name, isShipped ? " (shipped)" : "", t.minRate / 1000,
                    t.maxRate / 1000, t.worstLsd, t.worstHoles, perMinute, perMinute / voPerMinute,
                    cliPerMinute ? fmt(perMinute / *cliPerMinute, "%.2f").c_str() : "-",
                    met ? "all met" : "missed");
    }
    if (cliPerMinute) {
        std::printf(
            "\nffmpeg CLI, native fast coder, on the longest clip: %.3f CPU s/min "
            "(process start and file I/O included)\n",
            *cliPerMinute);
    } else {
        std::printf("\nffmpeg CLI anchor unavailable (ffmpeg missing or failed)\n");
    }
    fs::remove_all(dir);
    return 0;
}
