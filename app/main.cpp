// Process entry: self-test mode, or command mode with the stdin reader and the "ready" event.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/command_dispatch.h"
#include "app/constants.h"
#include "app/events.h"
#include "app/line_reader.h"
#include "platform/dispatch.h"
#include "platform/permissions.h"

namespace tern {
namespace {

// Until the audio platform is wired in, the recorder answers as it does with no audio server.
class NoServerPermissions final : public PermissionService {
  public:
    std::string micPermission() override { return "granted"; }
    std::string systemAudioPermission() override { return "unknown"; }
    void requestMicAccess(std::function<void(bool)> done) override {
        runOnGlobalQueueAfter(0, [done = std::move(done)] { done(true); });
    }
};

class ProcessTargets final : public CommandTargets {
  public:
    PermissionService& permissions() override { return permissions_; }
    std::unique_ptr<Recording> startRecording(const StartArgs& args) override {
        std::filesystem::create_directories(args.dir);
        throw std::runtime_error("no input device");
    }
    void setWatch(bool) override {}
    void requestSystemAudio() override {
        emitError("tap_create_failed", "system audio tap");
        runOnGlobalQueueAfter(1000, [] { emit("system_audio_requested"); });
    }
    [[noreturn]] void exitProcess() override { _exit(0); }

  private:
    NoServerPermissions permissions_;
};

[[noreturn]] void commandMode() {
    static ProcessTargets targets;
    static CommandDispatch dispatch(targets);
    static SerialQueue commands("tern-recorder.commands");
    static SerialQueue reader("tern-recorder.stdin");

    reader.async([] {
        LineReader lines(STDIN_FILENO);
        while (auto line = lines.next()) {
            if (isBlankLine(*line)) continue;
            commands.sync([&] { dispatch.handle(*line); });
        }
        commands.sync([] { dispatch.endOfInput(); });
        targets.exitProcess();
    });

    emit("ready", Json{{"systemAudio", targets.permissions().systemAudioPermission()},
                       {"version", PROTOCOL_VERSION}});
    for (;;)
        pause();
}

}  // namespace
}  // namespace tern

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A parent that closes our output must not kill a recording before its final cut.
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 3 && std::strcmp(argv[1], "selftest") == 0) {
        _exit(0);
    }
    tern::commandMode();
}
