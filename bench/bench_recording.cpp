// The recorder's cost and cut latency on the private session, each against anchors measured in
// the same run.
//
//   bench_recording [SECONDS]      (default 60)
// CPU and peak memory of a recording in 20 s segments against the ffmpeg command-line tool
// recording the same two sources (through pipewire-pulse) into AAC 24 kHz mono 48 kbit/s
// segments. Goals: recorder CPU / ffmpeg CPU <= 0.3; recorder peak RSS <= 1.5 x (two segments'
// sample payload) + 30 MB. A second run with 3600 s segments: anonymous resident memory flat
// between 10 s and the end (within 3 MB), and its CPU per recorded minute beside the first run's.
// A third run with "echoCancel": its extra CPU per recorded minute over the first run (goal
// <= 0.3 s). A fourth with "live", its events read as they come: its extra CPU per recorded
// minute over the first run (goal <= 0.05 s), and the 99th percentile of how late each "audio"
// event arrives after its last sample was captured, now - atMs - duration (goal <= 300 ms).
//
//   bench_recording cost [ROUNDS]  (default 3)
// Interleaved rounds of 61.5 s recordings in 60 s segments and of 40 s recordings (start and stop
// included), each beside the ffmpeg pipeline and the capture floor (two pw-record processes at
// 24 kHz mono) of the same round: CPU per recorded minute and the ratios. Goals: <= 0.28 of
// ffmpeg with 60 s segments, <= 0.30 in 40 s, <= 1.5 x the floor. With TERN_BENCH_BEFORE set to
// another build of the recorder, that build runs in the same rounds (before and after figures).
//
//   bench_recording latency [SECONDS]  (default 300)
// One cut of SECONDS of speech on both streams: segment end to its "segment" event, per stream
// (goal <= 0.6 s for 300 s), and the order of the two events (the call's first). With
// TERN_BENCH_TALKER_GAIN (default 1) the microphone's speech is scaled by it.
//
//   bench_recording wakeups [SECONDS]  (default 30)
// Wake-ups and disk writes of a recording in 60 s segments, at the session's quantum and with a
// second call application asking for 20 ms (960/48000): the recorder's wake-ups per second per
// thread over SECONDS of steady recording (voluntary context switches; involuntary ones beside
// them), their sum outside the audio server's data thread (goal <= 10), the data thread's
// wake-ups per graph cycle, and bytes written to disk per recorded minute, start to "stopped"
// (goal <= 4 MB), each against two pw-record and the ffmpeg pipeline of the same run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// A child with our pipes on its standard input and output (stdout optional).
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buffer;

    Child(const std::vector<std::string>& args, bool captureOut, const std::string& errFile) {
        int inPipe[2], outPipe[2];
        if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
        if (captureOut) {
            posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (auto& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        in = inPipe[1];
        out = outPipe[0];
    }
    void send(const std::string& line) {
        std::string text = line + "\n";
        if (::write(in, text.data(), text.size()) < 0) std::perror("write");
    }
    // The next output line; none on timeout or at the end of the output.
    std::optional<std::string> readLine(double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer.append(chunk, size_t(n));
        }
    }
    // Waits for an output line containing `needle`.
    bool waitFor(const std::string& needle, double seconds) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (line.find(needle) != std::string::npos) return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, size_t(n));
        }
    }
    // CPU seconds and peak resident kilobytes of the ended child.
    std::pair<double, long> reap() {
        if (in >= 0) ::close(in);
        in = -1;
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        pid = -1;
        double cpu = double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6 +
                     double(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
        return {cpu, usage.ru_maxrss};
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
    }
};

// A field of /proc/PID/status in kB; 0 when unreadable.
long statusKb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return 0;
}

// Milliseconds on the recorder's clock (CLOCK_BOOTTIME is the same for every process).
double bootMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double numberAfter(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\":");
    return at == std::string::npos ? std::nan("") : std::atof(line.c_str() + at + key.size() + 3);
}

// CPU seconds of each thread of a process by thread name, read from /proc (clock ticks).
std::map<std::string, double> threadCpu(pid_t pid) {
    std::map<std::string, double> out;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        out[text.substr(open + 1, close - open - 1)] += (utime + stime) / tick;
    }
    return out;
}

// Per-thread CPU of the recorder's runs, summed over the rounds (before the stop's final cut).
std::map<std::string, double> recorderThreads;

// CPU seconds of one recording of `seconds` by `binary` in `segSeconds` segments, start and
// stop included; negative when it did not start.
double recorderCpu(const std::string& binary, const fs::path& dir, double seconds,
                   double segSeconds, const std::string& log, bool countThreads = false) {
    Child recorder({binary}, true, log);
    if (!recorder.waitFor("\"ready\"", 10)) return -1.0;
    recorder.send("{\"cmd\":\"start\",\"dir\":\"" + dir.string() +
                  "\",\"segmentSeconds\":" + std::to_string(segSeconds) + "}");
    if (!recorder.waitFor("\"started\"", 10)) return -1.0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    if (countThreads) {
        for (const auto& [name, cpu] : threadCpu(recorder.pid))
            recorderThreads[name] += cpu;
    }
    recorder.send("{\"cmd\":\"stop\"}");
    recorder.waitFor("\"stopped\"", 120);
    return recorder.reap().first;
}

// The ffmpeg pipeline a user would run instead: both sources, 24 kHz mono AAC at 48 kbit/s in
// segments. CPU seconds.
double ffmpegCpu(const fs::path& dir, double seconds, double segSeconds, const std::string& log) {
    fs::create_directories(dir);
    std::vector<std::string> args = {"ffmpeg",    "-nostdin", "-y",
                                     "-loglevel", "error",    "-f",
                                     "pulse",     "-i",       "tern-speaker.monitor",
                                     "-f",        "pulse",    "-i",
                                     "tern-mic"};
    for (const char* input : {"0", "1"}) {
        for (const std::string& a :
             {std::string("-t"), std::to_string(seconds), std::string("-map"), std::string(input),
              std::string("-ac"), std::string("1"), std::string("-ar"), std::string("24000"),
              std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::string("48k"),
              std::string("-f"), std::string("segment"), std::string("-segment_time"),
              std::to_string(int(segSeconds)),
              (dir / (std::string(input) == "0" ? "call-%03d.m4a" : "mic-%03d.m4a")).string()})
            args.push_back(a);
    }
    Child ffmpeg(args, false, log);
    return ffmpeg.reap().first;
}

// The capture floor: two pw-record processes taking the same two sources at 24 kHz mono (the
// graph's conversion in their own process) and throwing the samples away. CPU seconds of both.
// At the graph's 48 kHz stereo, the difference is what that conversion costs.
double floorCpu(double seconds, const std::string& log, const std::string& rate = "24000",
                const std::string& channels = "1") {
    Child call({"pw-record", "-P", "stream.capture.sink=true", "--target", "tern-speaker", "--rate",
                rate, "--channels", channels, "--format", "f32", "-"},
               false, log + ".call");
    Child mic({"pw-record", "--target", "tern-mic", "--rate", rate, "--channels", channels,
               "--format", "f32", "-"},
              false, log + ".mic");
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ::kill(call.pid, SIGINT);
    ::kill(mic.pid, SIGINT);
    return call.reap().first + mic.reap().first;
}

// The recorder measured: this build's, or TERN_BENCH_RECORDER (a copy, so that a rebuild
// during a long run does not change it).
std::string recorderBinary() {
    const char* chosen = std::getenv("TERN_BENCH_RECORDER");
    return chosen ? chosen : TERN_RECORDER_BIN;
}

// Interleaved rounds, so that the machine's drift over the run touches every contender alike.
int costRounds(int rounds, const fs::path& work, const std::string& logs) {
    const char* beforeBin = std::getenv("TERN_BENCH_BEFORE");
    struct Sums {
        double after = 0, before = 0, ffmpeg = 0, floor = 0, floor48 = 0;
    };
    // 61.5 s runs in 60 s segments (one cut and the stop), and 40 s runs in 300 s segments.
    struct Kind {
        const char* name;
        double seconds;
        double segSeconds;
        Sums sums;
    };
    Kind kinds[] = {{"60 s segments, 61.5 s", 61.5, 60.0, {}}, {"40 s recording", 40.0, 300.0, {}}};
    for (int round = 0; round < rounds; ++round) {
        for (Kind& k : kinds) {
            const std::string tag = std::to_string(round) + "-" + std::to_string(int(k.seconds));
            const double after =
                recorderCpu(recorderBinary(), work / ("after-" + tag), k.seconds, k.segSeconds,
                            logs + "/bench-after-" + tag + ".log", &k == &kinds[0]);
            if (after < 0) return 1;
            k.sums.after += after;
            if (beforeBin) {
                const double before =
                    recorderCpu(beforeBin, work / ("before-" + tag), k.seconds, k.segSeconds,
                                logs + "/bench-before-" + tag + ".log");
                if (before < 0) return 1;
                k.sums.before += before;
            }
            k.sums.ffmpeg += ffmpegCpu(work / ("ffmpeg-" + tag), k.seconds, k.segSeconds,
                                       logs + "/bench-ffmpeg-" + tag + ".log");
            k.sums.floor += floorCpu(k.seconds, logs + "/bench-floor-" + tag);
            if (&k == &kinds[0]) {
                k.sums.floor48 += floorCpu(k.seconds, logs + "/bench-floor48-" + tag, "48000", "2");
            }
            std::fprintf(stderr, "round %d, %s: done\n", round + 1, k.name);
        }
    }
    for (const Kind& k : kinds) {
        const double minutes = rounds * k.seconds / 60.0;
        const Sums& m = k.sums;
        std::printf("%s, %d rounds: CPU per recorded minute: recorder %.3f s", k.name, rounds,
                    m.after / minutes);
        if (beforeBin) std::printf(" (before %.3f s)", m.before / minutes);
        std::printf(", ffmpeg pipeline %.3f s, two pw-record %.3f s\n", m.ffmpeg / minutes,
                    m.floor / minutes);
        std::printf("  ratio to ffmpeg %.3f (goal <= %.2f), to the floor %.2f (goal <= 1.5)",
                    m.after / m.ffmpeg, k.seconds > 60 ? 0.28 : 0.30, m.after / m.floor);
        if (beforeBin) {
            std::printf("; before: %.3f and %.2f", m.before / m.ffmpeg, m.before / m.floor);
        }
        std::printf("\n");
        if (m.floor48 > 0) {
            std::printf(
                "  two pw-record at the graph's 48 kHz stereo %.3f s per minute: the graph's "
                "conversion to 24 kHz mono costs %.3f s per minute\n",
                m.floor48 / minutes, (m.floor - m.floor48) / minutes);
        }
    }
    const double threadMinutes = rounds * kinds[0].seconds / 60.0;
    std::printf("recorder threads, CPU s per recorded minute (%s, before its stop):\n",
                kinds[0].name);
    // The audio server's data thread carries the program's own name.
    for (const auto& [name, cpu] : recorderThreads) {
        if (cpu > 0) std::printf("  %-16s %.3f\n", name.c_str(), cpu / threadMinutes);
    }
    return 0;
}

// One cut of `seconds` of speech: the call plays speech, and a second instance plays it into the
// microphone beside the session's tone. Segment end to event, per stream.
int cutLatency(double seconds, const fs::path& callApp, const fs::path& work,
               const std::string& logs) {
    Child call({callApp.string(), "--app-id", "org.tern.testcall", "--speech"}, true,
               logs + "/bench-latency-call.log");
    // TERN_BENCH_TALKER_GAIN scales the microphone's speech: below about 0.4 the gain lifts it,
    // and its segment cannot be encoded ahead.
    const char* talkerGain = std::getenv("TERN_BENCH_TALKER_GAIN");
    Child talker({callApp.string(), "--app-id", "org.tern.benchtalker", "--speech", "--speech-gain",
                  talkerGain ? talkerGain : "1", "--no-record", "--no-autoconnect", "--node-name",
                  "tern-bench-talker"},
                 true, logs + "/bench-latency-talker.log");
    if (!call.waitFor("ready", 10) || !talker.waitFor("ready", 10)) {
        std::fprintf(stderr, "bench_recording: the speech applications did not start\n");
        return 1;
    }
    for (const char* side : {"FL", "FR"}) {
        run(std::string("pw-link tern-bench-talker:output_") + side + " tern-mic:input_" + side);
    }
    Child recorder({recorderBinary()}, true, logs + "/bench-latency.log");
    if (!recorder.waitFor("\"ready\"", 10)) return 1;
    recorder.send("{\"cmd\":\"start\",\"dir\":\"" + (work / "latency").string() +
                  "\",\"segmentSeconds\":" + std::to_string(seconds) + "}");
    if (!recorder.waitFor("\"started\"", 10)) return 1;
    std::vector<std::string> order;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds + 60.0);
    while (order.size() < 2 && Clock::now() < deadline) {
        auto line = recorder.readLine(5.0);
        if (!line || line->find("\"event\":\"segment\"") == std::string::npos) continue;
        const double at = bootMs();
        const double end = numberAfter(*line, "deviceStartMs") + numberAfter(*line, "durationMs");
        const std::string stream =
            line->find("\"stream\":\"call\"") != std::string::npos ? "call" : "mic";
        order.push_back(stream);
        // The microphone's segment is encoded ahead only when its gain is 0 dB.
        std::printf("%.0f s of speech: %s segment end to its event %.3f s (gain %.1f dB)\n",
                    seconds, stream.c_str(), (at - end) / 1000.0, numberAfter(*line, "gainDb"));
    }
    recorder.send("{\"cmd\":\"stop\"}");
    recorder.waitFor("\"stopped\"", 120);
    if (order.size() < 2) {
        std::fprintf(stderr, "bench_recording: no cut within the run\n");
        return 1;
    }
    std::printf("event order: %s, %s (goal: call first; latency <= 0.6 s for 300 s)\n",
                order[0].c_str(), order[1].c_str());
    return 0;
}

// One thread's context switches, from /proc/PID/task/TID/status.
struct ThreadSwitches {
    std::string name;
    long voluntary = 0;
    long involuntary = 0;
};

// Every thread of a process by thread id.
std::map<long, ThreadSwitches> switchesOf(pid_t pid) {
    std::map<long, ThreadSwitches> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        ThreadSwitches t;
        for (std::string line; std::getline(in, line);) {
            auto value = [&](const char* key) {
                return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
            };
            if (line.rfind("Name:\t", 0) == 0) t.name = line.substr(6);
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                t.voluntary = value("voluntary_ctxt_switches:");
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.involuntary = value("nonvoluntary_ctxt_switches:");
        }
        out[std::strtol(task.path().filename().c_str(), nullptr, 10)] = t;
    }
    return out;
}

// Bytes a process has made the kernel write to storage (/proc/PID/io write_bytes, less what it
// truncated away before writeback); -1 when unreadable.
double writtenBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    double write = -1, cancelled = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("write_bytes:", 0) == 0) write = std::strtod(line.c_str() + 12, nullptr);
        if (line.rfind("cancelled_write_bytes:", 0) == 0)
            cancelled = std::strtod(line.c_str() + 22, nullptr);
    }
    return write < 0 ? write : write - cancelled;
}

// Wake-ups per second per thread between two samples of one process.
struct Wakeups {
    std::vector<std::tuple<std::string, double, double>> threads;  // name, voluntary, involuntary
    double total = 0, totalInvoluntary = 0;
};

Wakeups wakeupsBetween(const std::map<long, ThreadSwitches>& a,
                       const std::map<long, ThreadSwitches>& b, double seconds) {
    Wakeups w;
    for (const auto& [tid, end] : b) {
        const auto begin = a.find(tid);
        // A thread that started within the window counts from zero.
        const long v0 = begin == a.end() ? 0 : begin->second.voluntary;
        const long i0 = begin == a.end() ? 0 : begin->second.involuntary;
        const double v = double(end.voluntary - v0) / seconds;
        const double i = double(end.involuntary - i0) / seconds;
        w.threads.emplace_back(end.name, v, i);
        w.total += v;
        w.totalInvoluntary += i;
    }
    std::sort(w.threads.begin(), w.threads.end(),
              [](const auto& x, const auto& y) { return std::get<1>(x) > std::get<1>(y); });
    return w;
}

// The audio server's data thread of a client of ours: the thread that is not one of our named
// queues and wakes the most (it wakes for every graph cycle).
bool isOurs(const std::string& name) {
    return name.rfind("tern.", 0) == 0 || name.rfind("tern-timers", 0) == 0;
}

// One phase of the wake-up bench: the recorder, then two pw-record and the ffmpeg pipeline, each
// measured over `seconds` of steady running.
int wakeupPhase(const std::string& label, double seconds, const fs::path& work,
                const std::string& logs) {
    constexpr double kSettle = 3.0;  // past the start's own work

    Child recorder({recorderBinary()}, true, logs + "/bench-wakeups-" + label + ".log");
    if (!recorder.waitFor("\"ready\"", 10)) return 1;
    recorder.send("{\"cmd\":\"start\",\"dir\":\"" + (work / ("wakeups-" + label)).string() +
                  "\",\"segmentSeconds\":60}");
    if (!recorder.waitFor("\"started\"", 10)) return 1;
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
    // The parent reads every event as it comes, as an application does.
    auto readFor = [&](double s) {
        const auto end = Clock::now() + std::chrono::duration<double>(s);
        while (Clock::now() < end)
            recorder.readLine(std::chrono::duration<double>(end - Clock::now()).count());
    };
    readFor(0.0);
    const auto a = switchesOf(recorder.pid);
    const auto t0 = Clock::now();
    readFor(seconds);
    const auto b = switchesOf(recorder.pid);
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    recorder.send("{\"cmd\":\"stop\"}");
    recorder.waitFor("\"stopped\"", 120);
    const double recordedMin = std::chrono::duration<double>(Clock::now() - started).count() / 60;
    const double recBytes = writtenBytes(recorder.pid);
    recorder.reap();
    const Wakeups rec = wakeupsBetween(a, b, window);

    // Two pw-record, the capture floor, throwing their samples away.
    double floorWakes = 0, cyclesPerSecond = std::nan("");
    {
        Child call({"pw-record", "-P", "stream.capture.sink=true", "--target", "tern-speaker",
                    "--rate", "24000", "--channels", "1", "--format", "f32", "-"},
                   false, logs + "/bench-wakeups-floor-call");
        Child mic({"pw-record", "--target", "tern-mic", "--rate", "24000", "--channels", "1",
                   "--format", "f32", "-"},
                  false, logs + "/bench-wakeups-floor-mic");
        std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
        const auto ca = switchesOf(call.pid), ma = switchesOf(mic.pid);
        const auto f0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto cb = switchesOf(call.pid), mb = switchesOf(mic.pid);
        const double w = std::chrono::duration<double>(Clock::now() - f0).count();
        const Wakeups callFloor = wakeupsBetween(ca, cb, w);
        floorWakes = callFloor.total + wakeupsBetween(ma, mb, w).total;
        // One stream's data thread wakes once per graph cycle: the busiest thread of the one on
        // the speaker counts the cycles.
        if (!callFloor.threads.empty()) cyclesPerSecond = std::get<1>(callFloor.threads.front());
        ::kill(call.pid, SIGINT);
        ::kill(mic.pid, SIGINT);
    }

    // The ffmpeg pipeline: its wake-ups, and what it writes for the same recorded time.
    double ffWakes = 0, ffBytes = 0, ffMinutes = 0;
    {
        const fs::path ffDir = work / ("wakeups-ffmpeg-" + label);
        fs::create_directories(ffDir);
        const double runFor = kSettle + seconds + 1.0;
        std::vector<std::string> args = {"ffmpeg",    "-nostdin", "-y",
                                         "-loglevel", "error",    "-f",
                                         "pulse",     "-i",       "tern-speaker.monitor",
                                         "-f",        "pulse",    "-i",
                                         "tern-mic"};
        for (const char* input : {"0", "1"}) {
            for (const std::string& x :
                 {std::string("-t"), std::to_string(runFor), std::string("-map"),
                  std::string(input), std::string("-ac"), std::string("1"), std::string("-ar"),
                  std::string("24000"), std::string("-c:a"), std::string("aac"),
                  std::string("-b:a"), std::string("48k"), std::string("-f"),
                  std::string("segment"), std::string("-segment_time"), std::string("60"),
                  (ffDir / (std::string(input) == "0" ? "call-%03d.m4a" : "mic-%03d.m4a"))
                      .string()})
                args.push_back(x);
        }
        Child ffmpeg(args, false, logs + "/bench-wakeups-ffmpeg-" + label + ".log");
        std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
        const auto fa = switchesOf(ffmpeg.pid);
        const auto f0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto fb = switchesOf(ffmpeg.pid);
        ffWakes =
            wakeupsBetween(fa, fb, std::chrono::duration<double>(Clock::now() - f0).count()).total;
        // Its last writes land as it ends: its files' size is what it wrote.
        ffmpeg.reap();
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(ffDir, ec))
            ffBytes += double(fs::file_size(f.path(), ec));
        ffMinutes = runFor / 60.0;
    }

    double dataWakes = 0, outside = 0;
    std::string dataName;
    for (const auto& [name, v, i] : rec.threads) {
        if (dataName.empty() && !isOurs(name)) {
            dataName = name;
            dataWakes = v;
        } else {
            outside += v;
        }
    }
    std::printf("%s (%.1f graph cycles/s, quantum about %.0f): wake-ups per second over %.0f s\n",
                label.c_str(), cyclesPerSecond, 48000.0 / cyclesPerSecond, window);
    for (const auto& [name, v, i] : rec.threads) {
        if (v >= 0.05 || i >= 0.05)
            std::printf("  %-16s %7.1f  (involuntary %.1f)\n", name.c_str(), v, i);
    }
    std::printf(
        "  recorder outside the data thread %.1f/s (goal <= 10); data thread (%s) %.2f "
        "per cycle (goal 1; cycles counted by a pw-record's data thread); all %.1f/s, involuntary "
        "%.1f/s\n",
        outside, dataName.c_str(), dataWakes / cyclesPerSecond, rec.total, rec.totalInvoluntary);
    std::printf(
        "  anchors: two pw-record %.1f/s, ffmpeg pipeline %.1f/s; recorder / two pw-record "
        "%.2f, / ffmpeg %.2f\n",
        floorWakes, ffWakes, rec.total / floorWakes, rec.total / ffWakes);
    std::printf(
        "  written per recorded minute: recorder %.2f MB (goal <= 4), ffmpeg pipeline %.2f "
        "MB (its files); ratio %.1f\n",
        recBytes / recordedMin / 1e6, ffBytes / ffMinutes / 1e6,
        (recBytes / recordedMin) / (ffBytes / ffMinutes));
    return 0;
}

// The wake-up bench at the session's quantum, then with a call application at 20 ms.
int wakeupRuns(double seconds, const fs::path& callApp, const fs::path& work,
               const std::string& logs) {
    if (int rc = wakeupPhase("session quantum", seconds, work, logs)) return rc;
    // A second call application asks for 20 ms on both of its streams (it plays silence).
    Child fast({callApp.string(), "--app-id", "org.tern.benchfastcall", "--level", "0", "--latency",
                "960/48000"},
               true, logs + "/bench-wakeups-fastcall.log");
    if (!fast.waitFor("ready", 10)) {
        std::fprintf(stderr, "bench_recording: the 20 ms call application did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return wakeupPhase("call app at 20 ms", seconds, work, logs);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode =
        argc > 1 && (std::string(argv[1]) == "cost" || std::string(argv[1]) == "latency" ||
                     std::string(argv[1]) == "wakeups")
            ? argv[1]
            : "";
    const char* number =
        mode.empty() ? (argc > 1 ? argv[1] : nullptr) : (argc > 2 ? argv[2] : nullptr);
    const double seconds = number ? std::strtod(number, nullptr)
                                  : (mode == "latency"   ? 300.0
                                     : mode == "wakeups" ? 30.0
                                                         : 60.0);
    const double segmentSeconds = 20.0;
    const fs::path source = TERN_SOURCE_DIR;
    const fs::path build = TERN_BINARY_DIR;
    const fs::path callApp = build / "tests" / "tern_test_call_app";
    const fs::path script = source / "scripts" / "pw-session.sh";

    std::string out = run(script.string() + " start --pulse --tone-app " + callApp.string());
    std::string session = out.substr(out.find_last_of('\n', out.size() - 2) + 1);
    while (!session.empty() && session.back() == '\n')
        session.pop_back();
    if (!fs::is_directory(session + "/run")) {
        std::fprintf(stderr, "bench_recording: no private session:\n%s\n", out.c_str());
        return 1;
    }
    std::istringstream env(run(script.string() + " env " + session));
    for (std::string line; std::getline(env, line);) {
        if (line.rfind("export ", 0) == 0) {
            auto eq = line.find('=');
            ::setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
        } else if (line.rfind("unset ", 0) == 0) {
            ::unsetenv(line.substr(6).c_str());
        }
    }
    const fs::path work = session + "/bench";
    int rc = 0;
    if (mode == "latency") {
        rc = cutLatency(seconds, callApp, work, session + "/log");
    } else {
        // The call: a tone the recorder taps and the pipeline records from the speaker.
        Child call(
            {callApp.string(), "--app-id", "org.tern.testcall", "--freq", "440", "--level", "0.25"},
            true, session + "/log/bench-call.log");
        if (!call.waitFor("ready", 10)) {
            std::fprintf(stderr, "bench_recording: the call application did not start\n");
            rc = 1;
        } else if (mode == "wakeups") {
            rc = wakeupRuns(seconds, callApp, work, session + "/log");
        } else if (mode == "cost") {
            rc = costRounds(number ? std::max(1, std::atoi(number)) : 3, work, session + "/log");
        } else {
            // One recording beside the ffmpeg anchor; with `rssAt`, the recorder's anonymous
            // resident memory is read at those seconds into it.
            struct Result {
                bool ok = false;
                double recCpu = 0.0, ffCpu = 0.0;
                long recKb = 0;
                std::vector<long> rssAnonKb;
                std::vector<double> audioLateMs;  // with "live": each audio event's lateness
                double droppedMs = 0.0;
            };
            auto record = [&](double segSeconds, const std::string& name,
                              const std::vector<double>& rssAt, bool echoCancel = false,
                              bool live = false) {
                Result r;
                Child recorder({TERN_RECORDER_BIN}, true, session + "/log/bench-" + name + ".log");
                const fs::path recDir = work / name;
                const fs::path ffDir = work / ("ffmpeg-" + name);
                fs::create_directories(ffDir);
                std::string secs = std::to_string(seconds);
                auto segment = [&](const std::string& input) {
                    return std::vector<std::string>{
                        "-t",
                        secs,
                        "-map",
                        input,
                        "-ac",
                        "1",
                        "-ar",
                        "24000",
                        "-c:a",
                        "aac",
                        "-b:a",
                        "48k",
                        "-f",
                        "segment",
                        "-segment_time",
                        std::to_string(int(segSeconds)),
                        (ffDir / (input == "0" ? "call-%03d.m4a" : "mic-%03d.m4a")).string()};
                };
                std::vector<std::string> ffArgs = {"ffmpeg",    "-nostdin", "-y",
                                                   "-loglevel", "error",    "-f",
                                                   "pulse",     "-i",       "tern-speaker.monitor",
                                                   "-f",        "pulse",    "-i",
                                                   "tern-mic"};
                for (auto& a : segment("0"))
                    ffArgs.push_back(a);
                for (auto& a : segment("1"))
                    ffArgs.push_back(a);

                bool ok = recorder.waitFor("\"ready\"", 10);
                recorder.send("{\"cmd\":\"start\",\"dir\":\"" + recDir.string() +
                              "\",\"segmentSeconds\":" + std::to_string(segSeconds) +
                              (echoCancel ? ",\"echoCancel\":true" : "") +
                              (live ? ",\"live\":true}" : "}"));
                ok = ok && recorder.waitFor("\"started\"", 10);
                if (!ok) return r;
                Child ffmpeg(ffArgs, false, session + "/log/bench-ffmpeg-" + name + ".log");
                const auto t0 = Clock::now();
                for (double at : rssAt) {
                    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at));
                    r.rssAnonKb.push_back(statusKb(recorder.pid, "RssAnon:"));
                }
                if (live) {
                    // A parent that reads as the events come; each audio event's lateness is
                    // taken as it is read.
                    const auto end = t0 + std::chrono::duration<double>(seconds);
                    while (Clock::now() < end) {
                        const auto line = recorder.readLine(
                            std::chrono::duration<double>(end - Clock::now()).count());
                        if (!line || line->find("\"event\":\"audio\"") == std::string::npos) {
                            continue;
                        }
                        const double now = bootMs();
                        const auto pcm = line->find("\"pcm\":\"");
                        const auto pcmEnd = line->find('"', pcm + 7);
                        // Base64 of 16-bit samples; "\/" counts one character.
                        std::string text = line->substr(pcm + 7, pcmEnd - pcm - 7);
                        size_t chars = 0;
                        for (char c : text)
                            chars += c != '\\' && c != '=';
                        const double samples = double(chars * 6 / 8 / 2);
                        r.audioLateMs.push_back(now - numberAfter(*line, "atMs") - samples / 24.0);
                        const double dropped = numberAfter(*line, "droppedMs");
                        if (!std::isnan(dropped)) r.droppedMs += dropped;
                    }
                } else {
                    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
                }
                recorder.send("{\"cmd\":\"stop\"}");
                recorder.waitFor("\"stopped\"", 120);
                std::tie(r.recCpu, r.recKb) = recorder.reap();
                r.ffCpu = ffmpeg.reap().first;
                r.ok = true;
                return r;
            };

            const Result usual = record(segmentSeconds, "recorder", {});
            // Segments longer than the run: nothing is cut, so memory may only stay flat.
            const Result longSegments = record(3600.0, "long", {10.0, seconds});
            const Result echo = record(segmentSeconds, "echo", {}, true);
            const Result live = record(segmentSeconds, "live", {}, false, true);
            if (!usual.ok || !longSegments.ok || !echo.ok || !live.ok) {
                std::fprintf(stderr, "bench_recording: the recorder did not start\n");
                rc = 1;
            } else {
                const double payloadMb = 2.0 * segmentSeconds * 24000.0 * 4.0 / 1e6;
                const double peakMb = double(usual.recKb) / 1024.0;
                const double minutes = seconds / 60.0;
                std::printf("recorded %.0f s in %.0f s segments\n", seconds, segmentSeconds);
                std::printf("recorder CPU %.2f s, ffmpeg CPU %.2f s: ratio %.3f (goal <= 0.3)\n",
                            usual.recCpu, usual.ffCpu,
                            usual.ffCpu > 0 ? usual.recCpu / usual.ffCpu : 0.0);
                std::printf(
                    "recorder peak RSS %.1f MB; two segments' samples %.2f MB: "
                    "(peak - 30 MB) / payload = %.2f (goal <= 1.5)\n",
                    peakMb, payloadMb, (peakMb - 30.0) / payloadMb);
                std::printf(
                    "3600 s segments: recorder CPU %.3f s per recorded minute (%.3f s with %.0f s "
                    "segments); ffmpeg anchor %.3f s per minute: ratio %.3f\n",
                    longSegments.recCpu / minutes, usual.recCpu / minutes, segmentSeconds,
                    longSegments.ffCpu / minutes,
                    longSegments.ffCpu > 0 ? longSegments.recCpu / longSegments.ffCpu : 0.0);
                const double growthMb =
                    double(longSegments.rssAnonKb[1] - longSegments.rssAnonKb[0]) / 1024.0;
                std::printf(
                    "3600 s segments: RssAnon %.1f MB at 10 s, %.1f MB at %.0f s: growth %.2f MB "
                    "(goal <= 3)\n",
                    double(longSegments.rssAnonKb[0]) / 1024.0,
                    double(longSegments.rssAnonKb[1]) / 1024.0, seconds, growthMb);
                std::printf(
                    "echo cancellation: recorder CPU %.3f s per recorded minute, %.3f s more than "
                    "without (goal <= 0.3); ffmpeg anchor of its run %.3f s per minute: ratio "
                    "%.3f\n",
                    echo.recCpu / minutes, (echo.recCpu - usual.recCpu) / minutes,
                    echo.ffCpu / minutes, echo.ffCpu > 0 ? echo.recCpu / echo.ffCpu : 0.0);
                std::vector<double> late = live.audioLateMs;
                std::sort(late.begin(), late.end());
                const double p99 = late.empty() ? std::nan("") : late[late.size() * 99 / 100];
                std::printf(
                    "live audio: recorder CPU %.3f s per recorded minute, %.3f s more than "
                    "without (goal <= 0.05); ffmpeg anchor of its run %.3f s per minute: ratio "
                    "%.3f\n",
                    live.recCpu / minutes, (live.recCpu - usual.recCpu) / minutes,
                    live.ffCpu / minutes, live.ffCpu > 0 ? live.recCpu / live.ffCpu : 0.0);
                std::printf(
                    "live audio: %zu events, now - atMs - duration: median %.0f ms, 99th "
                    "percentile %.0f ms (goal <= 300), %.0f ms dropped\n",
                    late.size(), late.empty() ? std::nan("") : late[late.size() / 2], p99,
                    live.droppedMs);
            }
        }
    }
    run(script.string() + " stop " + session);
    return rc;
}
