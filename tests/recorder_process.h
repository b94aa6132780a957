// Runs the built recorder as a child over pipes, as the desktop application does.
#pragma once

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/child_process.h"

namespace tern::testing {

class RecorderProcess : public ChildProcess {
  public:
    explicit RecorderProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                             OutputPipe output = {})
        : ChildProcess(withBinary(std::move(args)), std::move(env), output) {}

    // The recorder run by a wrapper command (a sandbox) that starts it itself.
    struct Wrapped {
        std::vector<std::string> argv;
    };
    explicit RecorderProcess(Wrapped wrapped) : ChildProcess(std::move(wrapped.argv)) {}

    using ChildProcess::send;
    void send(const nlohmann::json& command) { send(command.dump()); }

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

    // Events until "stopped" (inclusive), or until the timeout.
    std::vector<nlohmann::json> untilStopped(double timeoutSeconds = 30.0) {
        std::vector<nlohmann::json> events;
        auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = readEvent(1.0);
            if (!e) continue;
            events.push_back(*e);
            if ((*e)["event"] == "stopped") break;
        }
        return events;
    }

  private:
    static std::vector<std::string> withBinary(std::vector<std::string> args) {
        args.insert(args.begin(), TERN_RECORDER_BIN);
        return args;
    }
};

// Feeds the whole input, closes it and collects every output line and the exit status.
struct Transcript {
    std::vector<std::string> lines;
    std::optional<int> status;
    std::string stderrText;
};

inline Transcript runRecorder(const std::string& input, std::vector<std::string> args = {},
                              std::vector<std::string> env = {}) {
    RecorderProcess p(std::move(args), std::move(env), OutputPipe{0, false, true});
    // Input goes in from another thread: a long input must not wait on output nobody reads.
    std::thread writer([&] {
        p.sendRaw(input);
        p.closeInput();
    });
    Transcript t;
    t.lines = p.readAll(120.0);
    writer.join();
    t.status = p.waitExit();
    t.stderrText = p.stderrText();
    return t;
}

}  // namespace tern::testing
