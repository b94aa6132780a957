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
//   bench_recording memory [SECONDS]  (default 3600)
// An hour of a call in the default 300 s segments, read as a parent reads it: two recorders at
// once on the same call (one plain, one with "echoCancel") beside the ffmpeg pipeline, each one's
// anonymous resident memory read every 60 s. Prints each series and its growth from the first
// cut to the end (goal: flat, within 3 MB), the ffmpeg pipeline's beside them as the anchor.
//
//   bench_recording wakeups [SECONDS]  (default 30)
// Wake-ups, CPU and disk writes of a recording in 60 s segments, at the session's quantum and
// with a second call application asking for 20 ms (960/48000): the recorder's wake-ups per
// second per thread over SECONDS of steady recording (voluntary context switches; involuntary
// ones beside them), their sum outside the audio server's data thread (goal <= 10), the data
// thread's wake-ups per graph cycle (goal 1), the audio server's wake-ups on its account, CPU
// per recorded minute, the same with "echoCancel" (its extra CPU, goal <= +0.2 s), and bytes
// written per recorded minute, start to "stopped" (goal <= 4 MB); beside them, in the same run,
// the do-nothing client of ours with the same two inputs as two streams and as one filter node
// with two input ports (bench_floor_client), two pw-record and the ffmpeg pipeline. A third
// phase puts the speaker and the microphone on two devices that drive their own graph groups and
// runs the clients of ours and the two pw-record on them. With TERN_BENCH_ONE_DEVICE set, the
// session's speaker and microphone are one device (one node group, one driver for both), where
// the recorder reads both through one node; TERN_BENCH_RECORDER names another recorder build.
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
#include <functional>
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
// segments of `segSeconds`, into `dir`.
std::vector<std::string> ffmpegArgs(const fs::path& dir, double seconds, double segSeconds) {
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
    return args;
}

// The pipeline's CPU seconds.
double ffmpegCpu(const fs::path& dir, double seconds, double segSeconds, const std::string& log) {
    Child ffmpeg(ffmpegArgs(dir, seconds, segSeconds), false, log);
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

// CPU seconds of a whole process so far (every thread, from /proc/PID/stat).
double processCpu(pid_t pid) {
    double sum = 0;
    for (const auto& [name, cpu] : threadCpu(pid))
        sum += cpu;
    return sum;
}

// The audio server's processes of the session (the daemon and its pulse server).
std::vector<pid_t> serverPids(const std::string& session) {
    std::vector<pid_t> pids;
    for (const char* name : {"pipewire", "pipewire-pulse"}) {
        std::ifstream in(session + "/pids/" + name);
        long pid = 0;
        if (in >> pid && pid > 0) pids.push_back(pid_t(pid));
    }
    return pids;
}

// One window of steady running of a process: its wake-ups per thread, its CPU seconds per
// minute, and the audio server's wake-ups per second over the same window.
struct Steady {
    Wakeups wakes;
    double cpuPerMin = 0, serverWakes = 0;
};

Steady steadyWindow(pid_t pid, const std::vector<pid_t>& server, double seconds,
                    const std::function<void(double)>& wait) {
    std::vector<std::map<long, ThreadSwitches>> sa, sb;
    for (pid_t p : server)
        sa.push_back(switchesOf(p));
    const auto a = pid > 0 ? switchesOf(pid) : std::map<long, ThreadSwitches>{};
    const double cpuA = pid > 0 ? processCpu(pid) : 0;
    const auto t0 = Clock::now();
    wait(seconds);
    const auto b = pid > 0 ? switchesOf(pid) : std::map<long, ThreadSwitches>{};
    const double cpuB = pid > 0 ? processCpu(pid) : 0;
    for (pid_t p : server)
        sb.push_back(switchesOf(p));
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    Steady out;
    out.wakes = wakeupsBetween(a, b, window);
    out.cpuPerMin = (cpuB - cpuA) / window * 60.0;
    for (size_t i = 0; i < sa.size(); ++i)
        out.serverWakes += wakeupsBetween(sa[i], sb[i], window).total;
    return out;
}

void sleepFor(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The data thread of a client of ours: the busiest thread that is not one of our named queues.
double dataThreadWakes(const Wakeups& w) {
    for (const auto& [name, v, i] : w.threads) {
        if (!isOurs(name)) return v;
    }
    return 0;
}

// The do-nothing client with the recorder's two inputs, as two streams or as one filter node.
Steady floorClient(const std::string& form, const std::string& sink, const std::string& source,
                   const std::vector<pid_t>& server, double seconds, const std::string& logs) {
    const fs::path binary = fs::path(TERN_BINARY_DIR) / "bench" / "bench_floor_client";
    Child client({binary.string(), form, sink, source}, true,
                 logs + "/bench-wakeups-floor-" + form + ".log");
    if (!client.waitFor("ready", 10)) {
        std::fprintf(stderr, "bench_recording: the %s floor client did not start\n", form.c_str());
        return {};
    }
    sleepFor(2.0);
    Steady out = steadyWindow(client.pid, server, seconds, sleepFor);
    ::kill(client.pid, SIGTERM);
    client.reap();
    return out;
}

// One recording: wake-ups over a steady window, and its whole CPU and writes per recorded
// minute, start to "stopped".
struct RecordingRun {
    bool ok = false;
    Steady steady;
    double cpuPerMin = 0, bytesPerMin = 0;
};

RecordingRun recordingRun(const std::string& label, bool echoCancel, double seconds,
                          const fs::path& work, const std::vector<pid_t>& server,
                          const std::string& logs) {
    constexpr double kSettle = 3.0;  // past the start's own work
    RecordingRun r;
    const std::string name = label + (echoCancel ? "-echo" : "");
    Child recorder({recorderBinary()}, true, logs + "/bench-wakeups-" + name + ".log");
    if (!recorder.waitFor("\"ready\"", 10)) return r;
    recorder.send("{\"cmd\":\"start\",\"dir\":\"" + (work / ("wakeups-" + name)).string() +
                  "\",\"segmentSeconds\":60" + (echoCancel ? ",\"echoCancel\":true" : "") + "}");
    if (!recorder.waitFor("\"started\"", 10)) return r;
    const auto started = Clock::now();
    // The parent reads every event as it comes, as an application does.
    auto readFor = [&](double s) {
        const auto end = Clock::now() + std::chrono::duration<double>(s);
        while (Clock::now() < end)
            recorder.readLine(std::chrono::duration<double>(end - Clock::now()).count());
    };
    readFor(kSettle);
    r.steady = steadyWindow(recorder.pid, server, seconds, readFor);
    recorder.send("{\"cmd\":\"stop\"}");
    recorder.waitFor("\"stopped\"", 120);
    const double recordedMin = std::chrono::duration<double>(Clock::now() - started).count() / 60;
    r.bytesPerMin = writtenBytes(recorder.pid) / recordedMin;
    r.cpuPerMin = recorder.reap().first / recordedMin;
    r.ok = true;
    return r;
}

// Two pw-record, the capture floor, throwing their samples away; each one's data thread wakes
// once per cycle of its driver, so they count the cycles.
struct PwRecordPair {
    double wakes = 0, cpuPerMin = 0, serverWakes = 0;
    double sinkCycles = std::nan(""), sourceCycles = std::nan("");
};

PwRecordPair pwRecordPair(const std::string& sink, const std::string& source,
                          const std::vector<pid_t>& server, double seconds,
                          const std::string& logs) {
    PwRecordPair out;
    Child call({"pw-record", "-P", "stream.capture.sink=true", "--target", sink, "--rate", "24000",
                "--channels", "1", "--format", "f32", "-"},
               false, logs + "/bench-wakeups-floor-call");
    Child mic({"pw-record", "--target", source, "--rate", "24000", "--channels", "1", "--format",
               "f32", "-"},
              false, logs + "/bench-wakeups-floor-mic");
    sleepFor(3.0);
    const auto ca = switchesOf(call.pid), ma = switchesOf(mic.pid);
    const double cpuA = processCpu(call.pid) + processCpu(mic.pid);
    const Steady both = steadyWindow(-1, server, seconds, sleepFor);
    const auto cb = switchesOf(call.pid), mb = switchesOf(mic.pid);
    out.cpuPerMin = (processCpu(call.pid) + processCpu(mic.pid) - cpuA) / seconds * 60.0;
    out.serverWakes = both.serverWakes;
    const Wakeups callFloor = wakeupsBetween(ca, cb, seconds);
    const Wakeups micFloor = wakeupsBetween(ma, mb, seconds);
    out.wakes = callFloor.total + micFloor.total;
    if (!callFloor.threads.empty()) out.sinkCycles = std::get<1>(callFloor.threads.front());
    if (!micFloor.threads.empty()) out.sourceCycles = std::get<1>(micFloor.threads.front());
    ::kill(call.pid, SIGINT);
    ::kill(mic.pid, SIGINT);
    return out;
}

// The ffmpeg pipeline: its wake-ups, CPU, and what it writes for the same recorded time.
struct FfmpegRun {
    double wakes = 0, cpuPerMin = 0, serverWakes = 0, bytesPerMin = 0;
};

FfmpegRun ffmpegRun(const std::string& label, const std::string& sink, const std::string& source,
                    const std::vector<pid_t>& server, double seconds, const fs::path& work,
                    const std::string& logs) {
    FfmpegRun out;
    const fs::path ffDir = work / ("wakeups-ffmpeg-" + label);
    fs::create_directories(ffDir);
    const double runFor = 3.0 + seconds + 1.0;
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-y",  "-loglevel",       "error",
                                     "-f",     "pulse",    "-i",  sink + ".monitor", "-f",
                                     "pulse",  "-i",       source};
    for (const char* input : {"0", "1"}) {
        for (const std::string& x :
             {std::string("-t"), std::to_string(runFor), std::string("-map"), std::string(input),
              std::string("-ac"), std::string("1"), std::string("-ar"), std::string("24000"),
              std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::string("48k"),
              std::string("-f"), std::string("segment"), std::string("-segment_time"),
              std::string("60"),
              (ffDir / (std::string(input) == "0" ? "call-%03d.m4a" : "mic-%03d.m4a")).string()})
            args.push_back(x);
    }
    Child ffmpeg(args, false, logs + "/bench-wakeups-ffmpeg-" + label + ".log");
    sleepFor(3.0);
    const Steady ff = steadyWindow(ffmpeg.pid, server, seconds, sleepFor);
    out.wakes = ff.wakes.total;
    out.cpuPerMin = ff.cpuPerMin;
    out.serverWakes = ff.serverWakes;
    // Its last writes land as it ends: its files' size is what it wrote.
    ffmpeg.reap();
    double bytes = 0;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(ffDir, ec))
        bytes += double(fs::file_size(f.path(), ec));
    out.bytesPerMin = bytes / (runFor / 60.0);
    return out;
}

// One phase of the wake-up bench: the recorder (and with echoCancel), the do-nothing client of
// ours in both forms, two pw-record and the ffmpeg pipeline, each measured over `seconds` of
// steady running, with the audio server's wake-ups over each window beside the idle server's.
int wakeupPhase(const std::string& label, double seconds, const fs::path& work,
                const std::string& session, const std::string& sink = "tern-speaker",
                const std::string& source = "tern-mic", bool full = true) {
    // Without `full`: the clients of ours and two pw-record only (no recorder, no ffmpeg).
    const std::string logs = session + "/log";
    const std::vector<pid_t> server = serverPids(session);

    const Steady idle = steadyWindow(-1, server, std::min(seconds, 10.0), sleepFor);
    const RecordingRun rec =
        full ? recordingRun(label, false, seconds, work, server, logs) : RecordingRun{};
    if (full && !rec.ok) return 1;
    const RecordingRun echo =
        full ? recordingRun(label, true, seconds, work, server, logs) : RecordingRun{};
    const Steady streams = floorClient("streams", sink, source, server, seconds, logs);
    const Steady filter = floorClient("filter", sink, source, server, seconds, logs);

    const PwRecordPair pair = pwRecordPair(sink, source, server, seconds, logs);
    // The idle server again, once every client of this phase has gone: the lower of the two.
    sleepFor(2.0);
    const double idleServer = std::min(
        idle.serverWakes, steadyWindow(-1, server, std::min(seconds, 10.0), sleepFor).serverWakes);
    const double floorWakes = pair.wakes, floorCpu = pair.cpuPerMin, floorServer = pair.serverWakes;
    const double cyclesPerSecond = pair.sinkCycles, micCycles = pair.sourceCycles;
    const FfmpegRun ffr =
        full ? ffmpegRun(label, sink, source, server, seconds, work, logs) : FfmpegRun{};
    const double ffWakes = ffr.wakes, ffCpu = ffr.cpuPerMin, ffServer = ffr.serverWakes;
    double dataWakes = 0, outside = 0;
    std::string dataName;
    for (const auto& [name, v, i] : rec.steady.wakes.threads) {
        if (dataName.empty() && !isOurs(name)) {
            dataName = name;
            dataWakes = v;
        } else {
            outside += v;
        }
    }
    std::printf(
        "%s (%.1f graph cycles/s at the sink, %.1f at the source, quantum about %.0f): "
        "wake-ups per second over %.0f s\n",
        label.c_str(), cyclesPerSecond, micCycles, 48000.0 / cyclesPerSecond, seconds);
    for (const auto& [name, v, i] : rec.steady.wakes.threads) {
        if (v >= 0.05 || i >= 0.05)
            std::printf("  %-16s %7.1f  (involuntary %.1f)\n", name.c_str(), v, i);
    }
    if (full)
        std::printf(
            "  recorder outside the data thread %.1f/s (goal <= 10); data thread (%s) %.2f "
            "per cycle (goal 1; cycles counted by a pw-record's data thread); all %.1f/s, "
            "involuntary "
            "%.1f/s\n",
            outside, dataName.c_str(), dataWakes / cyclesPerSecond, rec.steady.wakes.total,
            rec.steady.wakes.totalInvoluntary);
    std::printf("  audio server: idle %.1f/s; beside each client (its wake-ups above idle):\n",
                idleServer);
    auto row = [&](const char* name, double wakes, double data, double cpu, double serverWakes) {
        std::printf("    %-34s %7.1f/s  data %5.2f/cycle  CPU %.3f s/min  server +%.1f/s\n", name,
                    wakes, data / cyclesPerSecond, cpu, serverWakes - idleServer);
    };
    if (full) {
        row("recorder (steady window)", rec.steady.wakes.total, dataWakes, rec.steady.cpuPerMin,
            rec.steady.serverWakes);
    }
    if (echo.ok) {
        row("recorder with echoCancel", echo.steady.wakes.total, dataThreadWakes(echo.steady.wakes),
            echo.steady.cpuPerMin, echo.steady.serverWakes);
    }
    row("floor: two streams (do-nothing)", streams.wakes.total, dataThreadWakes(streams.wakes),
        streams.cpuPerMin, streams.serverWakes);
    row("floor: one filter, two inputs", filter.wakes.total, dataThreadWakes(filter.wakes),
        filter.cpuPerMin, filter.serverWakes);
    row("two pw-record", floorWakes, cyclesPerSecond + micCycles, floorCpu, floorServer);
    if (full) row("ffmpeg pipeline", ffWakes, 0, ffCpu, ffServer);
    if (!full) return 0;
    std::printf(
        "  recorder CPU per recorded minute, start to stopped: %.3f s; / two pw-record %.2f, "
        "/ ffmpeg %.2f (steady windows)\n",
        rec.cpuPerMin, rec.steady.cpuPerMin / floorCpu,
        full ? rec.steady.cpuPerMin / ffCpu : std::nan(""));
    if (echo.ok) {
        std::printf(
            "  echoCancel: %.3f s per recorded minute start to stopped, %+.3f s against without "
            "(goal <= +0.2)\n",
            echo.cpuPerMin, echo.cpuPerMin - rec.cpuPerMin);
    }
    std::printf(
        "  written per recorded minute: recorder %.2f MB (goal <= 4)%s, ffmpeg pipeline %.2f "
        "MB (its files)\n",
        rec.bytesPerMin / 1e6,
        echo.ok
            ? (", with echoCancel " + std::to_string(echo.bytesPerMin / 1e6).substr(0, 5) + " MB")
                  .c_str()
            : "",
        full ? ffr.bytesPerMin / 1e6 : std::nan(""));
    return 0;
}

// The wake-up bench at the session's quantum, then with a call application at 20 ms.
int wakeupRuns(double seconds, const fs::path& callApp, const fs::path& work,
               const std::string& session) {
    if (int rc = wakeupPhase("session quantum", seconds, work, session)) return rc;
    {
        // A second call application asks for 20 ms on both of its streams (it plays silence).
        Child fast({callApp.string(), "--app-id", "org.tern.benchfastcall", "--level", "0",
                    "--latency", "960/48000"},
                   true, session + "/log/bench-wakeups-fastcall.log");
        if (!fast.waitFor("ready", 10)) {
            std::fprintf(stderr, "bench_recording: the 20 ms call application did not start\n");
            return 1;
        }
        sleepFor(1.0);
        if (int rc = wakeupPhase("call app at 20 ms", seconds, work, session)) return rc;
    }
    // A speaker and a microphone that are two devices, each the driver of its own graph group:
    // one node linked to both joins their groups.
    for (const char* node :
         {"tern-drv-speaker media.class=Audio/Sink audio.position=[ FL FR ] priority.driver=1100",
          "tern-drv-mic media.class=Audio/Source/Virtual audio.position=[ FL FR ] "
          "priority.driver=1000"}) {
        run("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.driver=true "
            "object.linger=true node.name=" +
            std::string(node) + " }' >/dev/null 2>&1");
    }
    sleepFor(1.0);
    return wakeupPhase("two devices, two drivers", seconds, work, session, "tern-drv-speaker",
                       "tern-drv-mic", false);
}

}  // namespace

// Each recorder's and the pipeline's RssAnon over a long run; see the head of the file.
int memoryRun(double seconds, const fs::path& work, const std::string& session) {
    constexpr double kSegmentSeconds = 300.0;
    constexpr double kEverySeconds = 60.0;
    struct Recorder {
        std::string name;
        bool echoCancel;
        std::unique_ptr<Child> child;
        std::vector<long> rssKb;
    };
    std::vector<Recorder> recorders;
    for (const auto& [name, echo] : {std::pair{"plain", false}, std::pair{"echoCancel", true}}) {
        Recorder r{name, echo, nullptr, {}};
        r.child = std::make_unique<Child>(std::vector<std::string>{TERN_RECORDER_BIN}, true,
                                          session + "/log/bench-memory-" + name + ".log");
        const fs::path dir = work / ("memory-" + r.name);
        bool ok = r.child->waitFor("\"ready\"", 10);
        r.child->send("{\"cmd\":\"start\",\"dir\":\"" + dir.string() +
                      "\",\"segmentSeconds\":" + std::to_string(int(kSegmentSeconds)) +
                      (echo ? ",\"echoCancel\":true}" : "}"));
        if (!ok || !r.child->waitFor("\"started\"", 10)) {
            std::fprintf(stderr, "bench_recording: the %s recorder did not start\n", name);
            return 1;
        }
        recorders.push_back(std::move(r));
    }
    Child ffmpeg(ffmpegArgs(work / "memory-ffmpeg", seconds, kSegmentSeconds), false,
                 session + "/log/bench-memory-ffmpeg.log");
    std::vector<long> ffKb;
    const auto t0 = Clock::now();
    for (double at = kEverySeconds; at <= seconds + 0.5; at += kEverySeconds) {
        // Read every event as it comes, as a parent does, until the next reading.
        const auto until = t0 + std::chrono::duration<double>(at);
        while (Clock::now() < until) {
            for (auto& r : recorders) {
                while (r.child->readLine(0.01)) {
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        for (auto& r : recorders)
            r.rssKb.push_back(statusKb(r.child->pid, "RssAnon:"));
        ffKb.push_back(statusKb(ffmpeg.pid, "RssAnon:"));
    }
    for (auto& r : recorders) {
        r.child->send("{\"cmd\":\"stop\"}");
        r.child->waitFor("\"stopped\"", 120);
        r.child->reap();
    }
    ffmpeg.reap();
    // Growth from the reading after the first cut to the last, and the largest rise over the run.
    const size_t firstCut = std::min(ffKb.size() - 1, size_t(kSegmentSeconds / kEverySeconds));
    auto report = [&](const std::string& name, const std::vector<long>& kb) {
        std::printf("%-11s RssAnon MB every %.0f s:", name.c_str(), kEverySeconds);
        for (long v : kb)
            std::printf(" %.1f", double(v) / 1024.0);
        const long peak = *std::max_element(kb.begin() + long(firstCut), kb.end());
        std::printf(
            "\n%-11s from %.0f s to the end: %+.2f MB, peak %+.2f MB over the reading at "
            "%.0f s (goal: within 3)\n",
            name.c_str(), double(firstCut + 1) * kEverySeconds,
            double(kb.back() - kb[firstCut]) / 1024.0, double(peak - kb[firstCut]) / 1024.0,
            double(firstCut + 1) * kEverySeconds);
    };
    std::printf("%.0f s of a call in %.0f s segments, two recorders at once\n", seconds,
                kSegmentSeconds);
    for (const auto& r : recorders)
        report(r.name, r.rssKb);
    report("ffmpeg", ffKb);
    return 0;
}

int main(int argc, char** argv) {
    const std::string mode =
        argc > 1 && (std::string(argv[1]) == "cost" || std::string(argv[1]) == "latency" ||
                     std::string(argv[1]) == "wakeups" || std::string(argv[1]) == "memory")
            ? argv[1]
            : "";
    const char* number =
        mode.empty() ? (argc > 1 ? argv[1] : nullptr) : (argc > 2 ? argv[2] : nullptr);
    const double seconds = number ? std::strtod(number, nullptr)
                                  : (mode == "latency"   ? 300.0
                                     : mode == "wakeups" ? 30.0
                                     : mode == "memory"  ? 3600.0
                                                         : 60.0);
    const double segmentSeconds = 20.0;
    const fs::path source = TERN_SOURCE_DIR;
    const fs::path build = TERN_BINARY_DIR;
    const fs::path callApp = build / "tests" / "tern_test_call_app";
    const fs::path script = source / "scripts" / "pw-session.sh";

    const bool oneDevice = std::getenv("TERN_BENCH_ONE_DEVICE") != nullptr;
    std::string out = run(script.string() + " start --pulse --tone-app " + callApp.string() +
                          (oneDevice ? " --one-device" : ""));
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
            rc = wakeupRuns(seconds, callApp, work, session);
        } else if (mode == "memory") {
            rc = memoryRun(seconds, work, session);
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
