// Test support against a real PipeWire: a private session started by scripts/pw-session.sh
// for the test process, and the test call application driven over pipes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/audio_test_util.h"
#include "tests/child_process.h"

extern char** environ;

namespace tern::testing {

inline std::string callAppPath() {
    return std::string(TERN_BINARY_DIR) + "/tests/tern_test_call_app";
}
inline std::string sessionScript() {
    return std::string(TERN_SOURCE_DIR) + "/scripts/pw-session.sh";
}

// Runs a shell command in this process's environment; its standard output.
inline std::string shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), p))
        out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// Waits for `pred` up to `timeout`, polling; true when it held.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// One private session per test process (ctest runs each test in a process of its own). The
// environment of this process points at it, so every PipeWire client made here reaches it.
class PipeWireSession {
  public:
    // `secondMic`: a mono microphone "tern-mic2" with a tone of its own besides the default one.
    // `pulse`: with pipewire-pulse, for PulseAudio clients and pactl.
    // `oneDevice`: the speaker and the microphone in one node group, one driver for both (the
    // recorder then reads both through one node); TERN_TEST_ONE_DEVICE set makes every session
    // so, to run the suites in that form too.
    explicit PipeWireSession(int micChannels = 2, bool secondMic = false, bool pulse = false,
                             bool oneDevice = std::getenv("TERN_TEST_ONE_DEVICE") != nullptr) {
        int status = 0;
        std::string out =
            shell(sessionScript() + " start --mic-channels " + std::to_string(micChannels) +
                      " --tone-app " + callAppPath() + (secondMic ? " --second-mic" : "") +
                      (pulse ? " --pulse" : "") + (oneDevice ? " --one-device" : "") + " 2>&1",
                  &status);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        dir_ = out.substr(out.find_last_of('\n') + 1);
        if (status != 0 || dir_.empty() || dir_[0] != '/') {
            error_ = out;
            dir_.clear();
            return;
        }
        enter();
    }

    // Points this process's environment (and so every client made from now on) at the session.
    void enter() const {
        if (dir_.empty()) return;
        std::istringstream lines(shell(sessionScript() + " env " + dir_));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("export ", 0) == 0) {
                auto eq = line.find('=');
                setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
            } else if (line.rfind("unset ", 0) == 0) {
                unsetenv(line.substr(6).c_str());
            }
        }
    }
    ~PipeWireSession() {
        if (!dir_.empty()) shell(sessionScript() + " stop " + dir_);
    }
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_; }

    // Kills pipewire and wireplumber and starts both again with the same devices.
    bool restartDaemon() {
        int status = 0;
        shell(sessionScript() + " restart-daemon " + dir_ + " 2>&1", &status);
        return status == 0;
    }

    std::string defaultSource() {
        return shell("pw-metadata -n default 0 default.audio.source 2>/dev/null");
    }

  private:
    std::string dir_;
    std::string error_;
};

// The test call application (or another program) as a child process with its stdin and stdout
// on pipes.
class CallApp {
  public:
    explicit CallApp(std::vector<std::string> args, const std::string& program = callAppPath()) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buf;
            char chunk[256];
            for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;) {
                buf.append(chunk, size_t(n));
                for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(buf.substr(0, nl));
                    buf.erase(0, nl + 1);
                    cv_.notify_all();
                }
            }
            close(fd);
        });
    }
    ~CallApp() {
        quit();
        if (reader_.joinable()) reader_.join();
    }
    CallApp(const CallApp&) = delete;
    CallApp& operator=(const CallApp&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& command) {
        std::string line = command + "\n";
        if (stdin_ >= 0) (void)writeToChild(stdin_, line.data(), line.size());
    }

    // The first output line starting with `prefix`, waiting up to `timeout`.
    std::optional<std::string> waitLine(
        const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        cv_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_) {
                if (l.rfind(prefix, 0) == 0) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool waitReady() { return waitLine("ready").has_value(); }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void quit() {
        if (pid_ <= 0) return;
        send("quit");
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Unlinks the session's microphone tone from the virtual microphone and links it back.
class MicToneUnlinked {
  public:
    MicToneUnlinked() { link("-d "); }
    ~MicToneUnlinked() { link(""); }
    MicToneUnlinked(const MicToneUnlinked&) = delete;
    MicToneUnlinked& operator=(const MicToneUnlinked&) = delete;

  private:
    static void link(const std::string& how) {
        for (const char* side : {"FL", "FR"}) {
            int status = -1;
            shell("pw-link " + how + "tern-mic-tone:output_" + side + " tern-mic:input_" + side,
                  &status);
        }
    }
};

inline double rms(const std::vector<float>& x) {
    if (x.empty()) return 0.0;
    double sum = 0.0;
    for (float v : x)
        sum += double(v) * v;
    return std::sqrt(sum / double(x.size()));
}

}  // namespace tern::testing
