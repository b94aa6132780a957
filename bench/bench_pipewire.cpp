// Costs of the PipeWire platform on its hot paths, each against an anchor measured in this run:
//  1. micHolders() with 50 recording processes in a private session's mirror (goal: <= 50 us
//     per call); anchor: copying a list of 50 process records.
//  2. The call tap's IO cycle, a 1024-frame 48 kHz stereo buffer to the hand-off to the
//     writer's queue (goal: p99 <= 30 us); anchor: copying the same buffer's samples.
//
//   bench_pipewire [PROCESSES]      (default 50)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio_queries.h"
#include "capture/tap_io.h"
#include "platform/clock.h"
#include "platform/pipewire/pw_audio.h"
#include "stream/stream_writer.h"

// Times two hot paths one call at a time and prints each distribution beside that of a plain copy
// timed the same way. The IO cycle runs first and needs only a temporary directory. The micHolders
// part starts a session through a script, imports its environment into this process, spawns
// recording children that inherit it, and times queries once they show up. Scopes set the teardown
// order: the audio object goes first, then the children, then the session. Goals are only printed,
// so a missed one does not change the exit code.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Returns what the command wrote to standard output, or an empty string if the pipe cannot be
// opened. The exit status is dropped, so callers judge success by the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), p))
        out.append(buf, n);
    pclose(p);
    return out;
}

double usSince(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Takes the vector by value because it sorts it, leaving the caller's samples in order. The index
// is p times the size, rounded down: 2000 samples at 0.99 give index 1980. At p = 1.0 the index
// would be one past the end, so the min turns it into the maximum. The vector must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A private session for the run; the environment of this process points at it.
struct Session {
    std::string dir;
    std::string script = std::string(TERN_SOURCE_DIR) + "/scripts/pw-session.sh";
    Session() {
        std::string out =
            run(script + " start --tone-app " + TERN_BINARY_DIR + "/tests/tern_test_call_app 2>&1");
        // Without this trim the last line taken below would be empty.
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        // The script's last line is taken as the directory. Standard error is merged in, so other
        // lines may come before it; with a single line, npos + 1 wraps to 0 and the whole text is
        // kept.
        dir = out.substr(out.find_last_of('\n') + 1);
        std::istringstream env(run(script + " env " + dir));
        for (std::string line; std::getline(env, line);) {
            if (line.rfind("export ", 0) != 0) continue;
            auto eq = line.find('=');
            // For "export A=b" the equals sign is at index 8, so the name is one character from
            // index 7 and the value starts at 9. This must happen before any child is spawned or
            // the audio object is built, since both rely on this environment.
            setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
        }
    }
    ~Session() { run(script + " stop " + dir); }
};

void benchMicHolders(int processes) {
    Session session;
    // A failed start leaves message text or nothing in dir, so only an absolute path counts as a
    // session.
    if (session.dir.empty() || session.dir[0] != '/') {
        std::printf("micHolders: no session (%s)\n", session.dir.c_str());
        return;
    }
    std::vector<pid_t> children;
    const std::string app = std::string(TERN_BINARY_DIR) + "/tests/tern_test_call_app";
    for (int i = 0; i < processes; ++i) {
        std::string id = "org.tern.bench" + std::to_string(i);
        std::vector<std::string> args = {app, "--app-id", id, "--no-play", "--no-stdin"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        // posix_spawn needs a null-terminated array. The pointers refer to the strings in args,
        // which must outlive the spawn call.
        argv.push_back(nullptr);
        pid_t pid = -1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, app.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
            children.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&fa);
    }
    {
        // This block ends the audio object's life while the session and the children are still
        // running.
        tern::pw::PipeWireAudio audio;
        tern::AudioHal& hal = audio;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        size_t holders = 0;
        // Waits until every requested process counts as a holder. After 20 s the timing goes ahead
        // with whatever is there, and the printed holder count shows it.
        while (Clock::now() < deadline) {
            holders = tern::micHolders(hal).size();
            if (holders >= size_t(processes)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const size_t inMirror = tern::audioProcesses(hal).size();
        constexpr int kCalls = 2000;
        std::vector<double> per;
        per.reserve(kCalls);
        size_t sink = 0;
        for (int i = 0; i < kCalls; ++i) {
            auto t = Clock::now();
            // Adding up the sizes uses each result, and the printed remainder keeps the sum
            // needed.
            sink += tern::micHolders(hal).size();
            per.push_back(usSince(t));
        }
        const auto sample = tern::audioProcesses(hal);
        std::vector<double> anchor;
        for (int i = 0; i < kCalls; ++i) {
            auto t = Clock::now();
            std::vector<tern::AudioProc> copy = sample;
            sink += copy.size();
            anchor.push_back(usSince(t));
        }
        const double median = percentile(per, 0.5);
        const double anchorMedian = percentile(anchor, 0.5);
        std::printf(
            "micHolders: %zu processes in the mirror, %zu holders; median %.2f us, p99 %.2f us "
            "per call (goal <= 50 us); anchor (copy of %zu records) median %.3f us; ratio %.1f "
            "[%zu]\n",
            inMirror, holders, median, percentile(per, 0.99), sample.size(), anchorMedian,
            median / std::max(anchorMedian, 1e-3), sink % 7);
    }
    // All are signalled before any is waited for, so they shut down side by side.
    for (pid_t pid : children)
        kill(pid, SIGTERM);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
}

void benchIoCycle() {
    // The process id keeps runs at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tern-bench-io-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        auto writer = std::make_unique<tern::StreamWriter>("call", dir);
        tern::PcmFormat format;
        format.sampleRate = 48000.0;
        format.channels = 2;
        format.interleaved = false;
        format.sampleType = tern::SampleType::Float32;
        constexpr uint32_t kFrames = 1024;
        std::vector<float> left(kFrames), right(kFrames), copyL(kFrames), copyR(kFrames);
        for (uint32_t i = 0; i < kFrames; ++i) {
            // 0.0575 radians per frame at 48 kHz is a tone of about 439 Hz.
            left[i] = 0.25f * std::sin(float(i) * 0.0575f);
            right[i] = left[i];
        }
        // Planar audio: one single-channel buffer per side, each 1024 frames of 4 bytes, so 4096
        // bytes.
        tern::AudioBuffer buffers[2] = {{1, kFrames * 4, left.data()},
                                        {1, kFrames * 4, right.data()}};
        const tern::AudioBufferList input{2, buffers};
        // The graph hands a cycle every 21 ms; 2 ms apart keeps the run short while the
        // writer's queue still drains between cycles, as it does in a recording.
        constexpr int kCycles = 3000;
        std::vector<double> per;
        per.reserve(kCycles);
        for (int i = 0; i < kCycles; ++i) {
            auto t = Clock::now();
            // Stamped by the graph clock, as the server does: one cycle before now.
            tern::deliverTapCycle(writer.get(), format, input,
                                  tern::monoMs() - 1000.0 * kFrames / 48000.0);
            // The sample is taken before the cut and the sleep, so neither counts towards the
            // cycle.
            per.push_back(usSince(t));
            if (i % 50 == 49) writer->take();  // a cut, as the segment timer makes
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The tap's own share of the cycle: the wrap and the time stamp, without the writer.
        std::vector<double> own;
        double stamps = 0.0;
        // Repeats only the wrapping and a clock read, so the report can split the cycle's cost.
        for (int i = 0; i < kCycles; ++i) {
            auto t = Clock::now();
            const void* planes[2] = {left.data(), right.data()};
            tern::PcmBuffer wrapped = tern::PcmBuffer::wrap(format, kFrames, planes, 2);
            stamps += tern::monoMs() + double(wrapped.frameLength());
            own.push_back(usSince(t));
        }
        std::vector<double> anchor;
        for (int i = 0; i < kCycles; ++i) {
            auto t = Clock::now();
            std::memcpy(copyL.data(), left.data(), kFrames * 4);
            std::memcpy(copyR.data(), right.data(), kFrames * 4);
            anchor.push_back(usSince(t));
        }
        // The floor of 1e-3 us in the ratio below keeps a near-zero anchor from dividing by zero.
        const double p99 = percentile(per, 0.99);
        const double a99 = percentile(anchor, 0.99);
        std::printf(
            "tap IO cycle (1024 frames, 48 kHz stereo -> writer queue): median %.2f us, p99 %.2f "
            "us, max %.1f us (goal p99 <= 30 us); anchor (copy of the samples) p99 %.3f us; "
            "ratio %.1f [%g]\n",
            percentile(per, 0.5), p99, percentile(per, 1.0), a99, p99 / std::max(a99, 1e-3),
            double(copyL[7]));
        std::printf(
            "  of which wrap + time stamp: p99 %.3f us; the rest is the writer's append [%g]\n",
            percentile(own, 0.99), stamps > 0 ? 1.0 : 0.0);
    }
    // Runs after the block above has destroyed the writer that was given this directory.
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number becomes 0: no children are spawned and the wait for holders ends
    // at its first check.
    const int processes = argc > 1 ? std::atoi(argv[1]) : 50;
    benchIoCycle();
    benchMicHolders(processes);
    return 0;
}
