// CPU and peak memory of a 60 s recording of the private session in 20 s segments, against
// the ffmpeg command-line tool recording the same two sources (through pipewire-pulse) into
// AAC 24 kHz mono 48 kbit/s segments in the same run.
//
//   bench_recording [SECONDS]      (default 60)
// Goals: recorder CPU / ffmpeg CPU <= 0.3; recorder peak RSS <= 1.5 x (two segments' sample
// payload) + 30 MB. A second run with 3600 s segments: anonymous resident memory flat between
// 10 s and the end (within 3 MB), and its CPU per recorded minute beside the first run's. A
// third run with "echoCancel": its extra CPU per recorded minute over the first run (goal
// <= 0.3 s).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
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
    {
        Child call(
            {callApp.string(), "--app-id", "org.tern.testcall", "--freq", "440", "--level", "0.25"},
            true, session + "/log/bench-call.log");
        if (!call.waitFor("ready", 10)) {
            std::fprintf(stderr, "bench_recording: the call application did not start\n");
            rc = 1;
        } else {
            // One recording beside the ffmpeg anchor; with `rssAt`, the recorder's anonymous
            // resident memory is read at those seconds into it.
            struct Result {
                bool ok = false;
                double recCpu = 0.0, ffCpu = 0.0;
                long recKb = 0;
                std::vector<long> rssAnonKb;
            };
            auto record = [&](double segSeconds, const std::string& name,
                              const std::vector<double>& rssAt, bool echoCancel = false) {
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
                              (echoCancel ? ",\"echoCancel\":true}" : "}"));
                ok = ok && recorder.waitFor("\"started\"", 10);
                if (!ok) return r;
                Child ffmpeg(ffArgs, false, session + "/log/bench-ffmpeg-" + name + ".log");
                const auto t0 = Clock::now();
                for (double at : rssAt) {
                    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(at));
                    r.rssAnonKb.push_back(statusKb(recorder.pid, "RssAnon:"));
                }
                std::this_thread::sleep_until(t0 + std::chrono::duration<double>(seconds));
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
            if (!usual.ok || !longSegments.ok || !echo.ok) {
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
            }
        }
    }
    run(script.string() + " stop " + session);
    return rc;
}
