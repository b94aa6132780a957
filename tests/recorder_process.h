// Runs the built recorder as a child over pipes, as the desktop application does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tern::testing {

class RecorderProcess {
  public:
    explicit RecorderProcess(std::vector<std::string> args = {},
                             std::vector<std::string> env = {}) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            for (const auto& e : env)
                putenv(const_cast<char*>(strdup(e.c_str())));
            std::vector<char*> argv;
            std::string bin = TERN_RECORDER_BIN;
            argv.push_back(bin.data());
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~RecorderProcess() {
        closeInput();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }

    pid_t pid() const { return pid_; }

    void sendRaw(const std::string& bytes) {
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = write(stdin_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    void send(const std::string& line) { sendRaw(line + "\n"); }
    void send(const nlohmann::json& command) { send(command.dump()); }

    void closeInput() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }

    // The next raw line (without LF), or none on timeout or end of output.
    std::optional<std::string> readLine(double timeoutSeconds = 10.0) {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || stdout_ < 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                eof_ = true;
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The next event as JSON (lines that are not JSON fail the parse loudly).
    std::optional<nlohmann::json> readEvent(double timeoutSeconds = 10.0) {
        auto line = readLine(timeoutSeconds);
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }

    // Skips events until one with this name arrives; none on timeout.
    std::optional<nlohmann::json> waitFor(const std::string& event, double timeoutSeconds = 10.0) {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            double left =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            auto e = readEvent(left);
            if (!e) return std::nullopt;
            if ((*e)["event"] == event) return e;
        }
    }

    // Every remaining line until the child closes its output.
    std::vector<std::string> readAll(double timeoutSeconds = 30.0) {
        std::vector<std::string> lines;
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            double left =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            auto line = readLine(left);
            if (!line) {
                if (eof_) break;
                continue;
            }
            lines.push_back(*line);
        }
        return lines;
    }

    // Exit status, or none if the child is still running after the timeout.
    std::optional<int> waitExit(double timeoutSeconds = 30.0) {
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            usleep(5000);
        }
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    bool eof_ = false;
    std::string buffer_;
};

// Feeds the whole input, closes it and collects every output line and the exit status.
struct Transcript {
    std::vector<std::string> lines;
    std::optional<int> status;
};

inline Transcript runRecorder(const std::string& input, std::vector<std::string> args = {},
                              std::vector<std::string> env = {}) {
    RecorderProcess p(std::move(args), std::move(env));
    // Input goes in from another thread: a long input must not wait on output nobody reads.
    std::thread writer([&] {
        p.sendRaw(input);
        p.closeInput();
    });
    Transcript t;
    t.lines = p.readAll(120.0);
    writer.join();
    t.status = p.waitExit();
    return t;
}

}  // namespace tern::testing
