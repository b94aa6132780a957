// Helpers of the stream tests: scratch directories, signals, and the ffmpeg tools as an
// independent judge of the files we write.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/scratch_dir.h"

namespace tern::testing {

// Power of one frequency in a block of samples (Goertzel), as an RMS amplitude.
inline double toneLevel(std::span<const float> x, double freq, double rate) {
    if (x.empty()) return 0.0;
    const double w = 2.0 * std::numbers::pi * freq / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (float v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A gives |X| = A N / 2; its RMS is A / sqrt(2).
    return std::sqrt(2.0) * std::sqrt(std::max(power, 0.0)) / double(x.size());
}

struct CommandResult {
    int status = -1;
    std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult runCommand(const std::string& command) {
    CommandResult r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return r;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        r.out.append(chunk, n);
    int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline std::string quoted(const std::filesystem::path& p) {
    return "'" + p.string() + "'";
}

// ffprobe's view of the first audio stream, or null when it cannot read the file.
inline nlohmann::json probeStream(const std::filesystem::path& file) {
    CommandResult r =
        runCommand("ffprobe -v error -select_streams a:0 -show_streams -of json " + quoted(file));
    if (r.status != 0) return nullptr;
    auto parsed = nlohmann::json::parse(r.out, nullptr, false);
    if (parsed.is_discarded() || parsed["streams"].empty()) return nullptr;
    return parsed["streams"][0];
}

// ffmpeg's decode of the file as mono 32-bit floats.
inline std::vector<float> ffmpegDecode(const std::filesystem::path& file) {
    CommandResult r = runCommand("ffmpeg -v error -i " + quoted(file) + " -f f32le -ac 1 -");
    std::vector<float> samples(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

// ffmpeg's decode of every channel of the file at its own rate, as floats; `rate` gets the rate.
inline std::vector<std::vector<float>> ffmpegDecodeChannels(const std::filesystem::path& file,
                                                            int* rate = nullptr) {
    const nlohmann::json stream = probeStream(file);
    if (stream.is_null()) return {};
    const int channels = stream["channels"].get<int>();
    if (rate) *rate = std::stoi(stream["sample_rate"].get<std::string>());
    CommandResult r = runCommand("ffmpeg -v error -i " + quoted(file) + " -f f32le -");
    const size_t frames = r.out.size() / sizeof(float) / static_cast<size_t>(channels);
    std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(frames));
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < out.size(); ++c)
            std::memcpy(&out[c][f], r.out.data() + (f * out.size() + c) * sizeof(float),
                        sizeof(float));
    }
    return out;
}

inline std::vector<float> sine(size_t n, double hz, double rate, float amplitude,
                               double phase = 0.0) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        s[i] = amplitude *
               static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / rate + phase));
    }
    return s;
}

}  // namespace tern::testing
