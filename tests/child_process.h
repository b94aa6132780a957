// A child process with its standard input and output on pipes, as tests drive programs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tern::testing {

// How the child's standard output pipe is set up: its capacity (0: the system's) and whether
// the child's end is non-blocking.
// `captureStderr` sends the child's standard error to a memory file that `stderrText` reads.
struct OutputPipe {
    int bytes = 0;
    bool nonBlocking = false;
    bool captureStderr = false;
};

// Writes to a child's input, whose reader may be gone (a test killed the child): the write
// fails with EPIPE instead of raising the SIGPIPE that would end the test binary. The signal is
// blocked in this thread only, so children keep the default disposition.
inline ssize_t writeToChild(int fd, const void* data, size_t size) {
    sigset_t pipeSignal;
    sigset_t before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    const ssize_t n = ::write(fd, data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        sigset_t pending;
        sigpending(&pending);
        const timespec none{0, 0};
        if (sigismember(&pending, SIGPIPE)) sigtimedwait(&pipeSignal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
}

class ChildProcess {
  public:
    // argv[0] is the program, found on PATH when it has no slash; `env` adds NAME=VALUE entries.
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
                          OutputPipe output = {})
        : transcribe_(speaksProtocol(argv)) {
        // Everything the child needs is built before the fork: a forked child of a threaded
        // test may not allocate.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            auto name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const auto& override : env)
                replaced |= override.rfind(name, 0) == 0;
            if (!replaced) environment.push_back(entry);
        }
        environment.insert(environment.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);

        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        if (output.bytes > 0) fcntl(out[1], F_SETPIPE_SZ, output.bytes);
        // The flag belongs to the open pipe end, which the child's stdout shares.
        if (output.nonBlocking) fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
        // A file, not a pipe: the child never waits on a reader of its log.
        if (output.captureStderr) stderr_ = memfd_create("child-stderr", MFD_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (stderr_ >= 0) dup2(stderr_, STDERR_FILENO);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~ChildProcess() {
        closeInput();
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // The lines the test did not read are the recorder's output too.
        if (transcribe_) {
            while (readLine(0.2)) {
            }
        }
        if (stdout_ >= 0) close(stdout_);
        if (stderr_ >= 0) close(stderr_);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    void sendRaw(const std::string& bytes) {
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = writeToChild(stdin_, p, left);
            if (n <= 0) return;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    void send(const std::string& line) { sendRaw(line + "\n"); }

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
                if (transcribe_) transcribe(line);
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

    // What the child wrote to standard error so far (with `captureStderr`).
    std::string stderrText() const {
        std::string text;
        if (stderr_ < 0) return text;
        char chunk[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(stderr_, chunk, sizeof chunk, at)) > 0; at += n)
            text.append(chunk, static_cast<size_t>(n));
        return text;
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
    // The recorder's protocol output (not --help or --version, and not other programs') is
    // checked against the protocol's schema after the tests: TERN_EVENT_LOG names the file that
    // collects every line.
    static bool speaksProtocol(const std::vector<std::string>& argv) {
        bool recorder = false;
        for (const auto& a : argv)
            recorder |= std::filesystem::path(a).filename() == "tern-recorder";
        const bool textMode = argv.size() == 2 && (argv[1] == "--help" || argv[1] == "--version");
        return recorder && !textMode && std::getenv("TERN_EVENT_LOG") != nullptr;
    }
    static void transcribe(const std::string& line) {
        int fd =
            ::open(std::getenv("TERN_EVENT_LOG"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        // One write per line: lines of tests that run at once never mix.
        std::string text = line + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }

    const bool transcribe_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    bool exited_ = false;
    bool eof_ = false;
    std::string buffer_;
};

}  // namespace tern::testing
