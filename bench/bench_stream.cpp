// Stream chain benchmark: encode CPU against the ffmpeg command-line AAC encoder on the same
// samples, resampler throughput as a multiple of real time, the peak memory of finishing a
// 300 s segment relative to its sample payload, and the CPU of taking a call's echo out of a
// 300 s microphone segment against the same encoder anchor. Prints ratios; judges nothing.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/cpu_time.h"
#include "platform/pcm.h"
#include "stream/echo_removal.h"
#include "stream/mono_resampler.h"
#include "stream/segment_encoder.h"
#include "stream/stream_writer.h"

extern char** environ;

namespace {

constexpr int kSeconds = 300;
constexpr int kRate = 24000;

using tern::bench::cpuSeconds;
using tern::bench::tvSeconds;

// Formant speech: glottal pulses with moving pitch through three vowel resonators, unvoiced
// syllables as filtered noise, pauses, and a faint noise floor. Real speech makes the AAC rate
// loops work much harder than tones do, so a tone would flatter the reference encoder.
std::vector<float> speechLike(size_t n, float level) {
    static constexpr double kFormants[5][3] = {{730, 1090, 2440},
                                               {270, 2290, 3010},
                                               {530, 1840, 2480},
                                               {570, 840, 2410},
                                               {300, 870, 2240}};
    std::vector<float> s(n);
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    double y1[3] = {}, y2[3] = {};
    double phase = 0.0, syllable = 0.0, syllableLen = 0.2, lastNoise = 0.0;
    int vowel = 0;
    bool voiced = true, pause = false;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        syllable += 1.0 / kRate;
        if (syllable >= syllableLen) {
            syllable = 0.0;
            syllableLen = 0.12 + 0.25 * uniform(rng);
            vowel = static_cast<int>(uniform(rng) * 5) % 5;
            voiced = uniform(rng) < 0.8;
            pause = uniform(rng) < 0.15;
        }
        const double pitch = 110 + 30 * std::sin(2 * std::numbers::pi * 0.5 * t) +
                             10 * std::sin(2 * std::numbers::pi * 3.1 * t);
        phase += pitch / kRate;
        double pulse = 0.0;
        if (phase >= 1.0) {
            phase -= 1.0;
            pulse = 1.0;
        }
        const double env = std::sin(std::numbers::pi * syllable / syllableLen);
        const double excitation = voiced ? pulse * env : 0.05 * gauss(rng) * env;
        double out = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double r = std::exp(-std::numbers::pi * (80.0 + 40.0 * k) / kRate);
            const double c = 2 * r * std::cos(2 * std::numbers::pi * kFormants[vowel][k] / kRate);
            const double y = excitation + c * y1[k] - r * r * y2[k];
            y2[k] = y1[k];
            y1[k] = y;
            out += y / (k + 1);
        }
        const double noise = gauss(rng);
        if (!voiced) out += 0.3 * (noise - lastNoise) * env;
        lastNoise = noise;
        if (pause) out = 0.0;
        // At level 1 the RMS is about 0.1.
        s[i] = static_cast<float>(level * (0.05 * out + 0.0005 * gauss(rng)));
    }
    return s;
}

// Runs a command and returns the CPU seconds (user + system) that it used.
double childCpuSeconds(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1.0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1.0;
    }
    return tvSeconds(usage.ru_utime) + tvSeconds(usage.ru_stime);
}

long procStatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

void resetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tern-bench-stream";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const size_t n = static_cast<size_t>(kSeconds) * kRate;
    double ffmpegEncodeCpu = -1.0;

    // 1. Encode CPU: ours against the ffmpeg CLI's default AAC coder at the same settings.
    {
        std::vector<float> samples = speechLike(n, 1.0f);
        const auto raw = dir / "speech.f32";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(float)));
        const double before = cpuSeconds();
        tern::encode(samples, dir / "ours.m4a");
        const double ours = cpuSeconds() - before;
        const double theirs = childCpuSeconds(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "f32le", "-ar", "24000", "-ac", "1",
             "-i", raw.string(), "-c:a", "aac", "-b:a", "48k", (dir / "ffmpeg.m4a").string()});
        ffmpegEncodeCpu = theirs;
        std::printf("encode 300 s: ours %.3f CPU s, ffmpeg CLI aac %.3f CPU s\n", ours, theirs);
        if (theirs > 0) {
            std::printf("encode_cpu_ratio_vs_ffmpeg_cli %.3f (goal <= 0.2)\n", ours / theirs);
        } else {
            std::printf("encode_cpu_ratio_vs_ffmpeg_cli unavailable (ffmpeg failed)\n");
        }
    }

    // 2. Resampler: 48 kHz stereo in the capture's 1024-frame buffers to 24 kHz mono.
    {
        constexpr uint32_t kFrames = 1024;
        constexpr int kBuffers = 48000 * 600 / kFrames;  // ten minutes of audio
        tern::PcmBuffer buffer(tern::PcmFormat{48000, 2, true, tern::SampleType::Float32}, kFrames);
        buffer.setFrameLength(kFrames);
        float* plane = buffer.mutableFloatChannelData(0);
        for (uint32_t i = 0; i < kFrames * 2; ++i) {
            plane[i] = 0.3f * static_cast<float>(std::sin(0.01 * i));
        }
        tern::MonoResampler resampler;
        size_t out = 0;
        const double before = cpuSeconds();
        for (int b = 0; b < kBuffers; ++b)
            out += resampler.convert(buffer).size();
        const double spent = cpuSeconds() - before;
        const double audioSeconds = static_cast<double>(kBuffers) * kFrames / 48000.0;
        std::printf("resampler: %.0f s of 48 kHz stereo in %.3f CPU s (%zu samples out)\n",
                    audioSeconds, spent, out);
        std::printf("resampler_realtime_multiple %.0f (goal >= 500)\n", audioSeconds / spent);
    }

    // 3. Peak memory of finishing a 300 s microphone segment. The speech is quiet, so the gain
    // applies too. The meter is read every 0.25 s as the recorder does.
    {
        tern::StreamWriter writer("mic", dir);
        std::vector<float> quiet = speechLike(n, 0.1f);
        constexpr size_t kPiece = kRate / 4;
        for (size_t at = 0; at < n; at += kPiece) {
            writer.appendSamples(
                std::vector<float>(quiet.begin() + static_cast<ptrdiff_t>(at),
                                   quiet.begin() + static_cast<ptrdiff_t>(at + kPiece)),
                1000.0 * static_cast<double>(at + kPiece) / kRate);
            writer.takeLevel();
        }
        quiet = {};
        tern::Take take = writer.take();
        const double payloadKb = static_cast<double>(take.sampleCount() * sizeof(float)) / 1024;
        resetPeakRss();
        const long beforeKb = procStatusKb("VmRSS:");
        tern::FinishResult r = writer.finish(std::move(take), true);
        const long peakKb = procStatusKb("VmHWM:");
        // What finishing needs beyond the process as it stood, plus the payload it works on.
        const double ratio = (static_cast<double>(peakKb - beforeKb) + payloadKb) / payloadKb;
        std::printf(
            "finish 300 s: payload %.0f KiB, RSS before finish %ld KiB, peak during finish "
            "%ld KiB, gain %.2f\n",
            payloadKb, beforeKb, peakKb, r.newest() ? r.newest()->gain : 0.0f);
        std::printf("finish_peak_memory_ratio %.3f (goal <= 1.2)\n", ratio);
    }

    // 4. Echo removal of a 300 s cut, spools read and written: a speech-like call, its echo
    // 80 ms late and 10 dB down through a low-pass, and a local speaker on two seconds of every
    // five, so the canceller spends most blocks learning, its dearest path.
    {
        const std::vector<float> far = speechLike(n, 1.0f);
        std::vector<float> near(n);
        const size_t delay = kRate * 80 / 1000;
        const size_t localShift = 100 * kRate;  // another stretch of the speech: uncorrelated
        double lowPass = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double echo = i >= delay ? 0.316 * far[i - delay] : 0.0;
            lowPass = 0.6 * lowPass + 0.4 * echo;
            const bool talks = (i / kRate) % 5 < 2;
            near[i] =
                static_cast<float>(lowPass) + (talks ? 0.5f * far[(i + localShift) % n] : 0.0f);
        }
        const std::filesystem::path echoDir = dir / "echo";
        std::filesystem::create_directories(echoDir);
        auto spooled = [&](const char* stream, const std::vector<float>& samples) {
            tern::StreamWriter writer(stream, echoDir);
            writer.appendSamples(samples, 1000.0 * static_cast<double>(n) / kRate);
            return writer.take();
        };
        const tern::Take call = spooled("call", far);
        const tern::Take mic = spooled("mic", near);
        tern::EchoRemoval removal;
        const double before = cpuSeconds();
        const tern::Take out = removal.remove(mic, call);
        const double spent = cpuSeconds() - before;
        const double perMinute = spent * 60.0 / kSeconds;
        std::printf(
            "echo removal 300 s: %.3f CPU s (%s), %.3f s per recorded minute (goal <= 0.3)\n",
            spent, out.echoCancelled ? "done" : "NOT DONE", perMinute);
        // What it took out where only the echo is heard, after a minute to learn.
        const std::vector<float> cleaned = out.readSamples();
        double heard = 0.0;
        double left = 0.0;
        for (size_t i = 60 * kRate; i < n && i < cleaned.size(); ++i) {
            if ((i / kRate) % 5 < 2) continue;
            heard += double(near[i]) * near[i];
            left += double(cleaned[i]) * cleaned[i];
        }
        std::printf("echo removal: %.1f dB of the echo taken out where the call is heard alone\n",
                    10.0 * std::log10(heard / std::max(left, 1e-30)));
        if (ffmpegEncodeCpu > 0) {
            std::printf("echo_removal_cpu_ratio_vs_ffmpeg_cli_encode %.3f\n",
                        spent / ffmpegEncodeCpu);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
